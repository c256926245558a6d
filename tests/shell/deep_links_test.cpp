/*
 * Tests deep links in two parts. deep_link_route and fragment_has_bad_char are checked over a
 * table of links. The fixture then fires opened links and page loads at the main window of a
 * running shell. A route waits until a helper page other than the entry page has loaded, and is
 * then sent once as a script.
 */
#include "running_shell.hpp"

#include "shell/deep_links.hpp"
#include "shell/supervision/helper.hpp"

#include <gtest/gtest.h>

namespace roza_mirok::test {
namespace {

using platform::PageLoadEvent;

// A link that url::parse rejects maps to a string no route can equal, so such a case fails visibly
// instead of passing as std::nullopt.
std::optional<std::string> route_of(const std::string& link) {
    auto parsed = url::parse(link);
    if (!parsed)
        return "<unparsable>";
    return deep_link_route(*parsed);
}

TEST(DeepLinks, RoutesOfLinks) {
    // Each pair is a length that passes and one that is rejected: an open path of 200 passes and
    // 201 does not, a reset name of 100 passes while an invite name of 101 does not, and a
    // fragment of 1000 passes and 1001 does not.
    const std::string p200(200, 'a'), p201(201, 'a'), n100(100, 'n'), n101(101, 'n');
    const std::string f1000(1000, 'f'), f1001(1001, 'f');
    struct Case {
        std::string link;
        std::optional<std::string> route;
    };
    // The scheme, user, password and port are ignored, while host and path are checked exactly. An
    // open route drops the query, collapses repeated slashes and always ends with '#' and the
    // fragment, even an empty one. Reset and invite routes drop the fragment.
    const std::vector<Case> cases = {
        {"marrowkin://open/atlas#view=map&depth=3", "open/atlas#view=map&depth=3"},
        {"zadaridad://open/atlas", "open/atlas#"},
        {"marrowkin://open/atlas#", "open/atlas#"},
        {"marrowkin://open///atlas?tab=x#frag", "open/atlas#frag"},
        {"marrowkin://open/two%20words", "open/two%20words#"},
        {"marrowkin://open/a%", "open/a%#"},
        {"marrowkin://open/x#a~b+c:/d?e%", "open/x#a~b+c:/d?e%"},
        {"marrowkin://reset/token_1-2", "reset/token_1-2"},
        {"zadaridad://invite/crew-7#ignored,too", "invite/crew-7"},
        {"someother://invite/crew", "invite/crew"},
        {"marrowkin://user:pw@open:99/atlas", "open/atlas#"},
        {"marrowkin://open/" + p200, "open/" + p200 + "#"},
        {"marrowkin://open/" + p201, std::nullopt},
        {"marrowkin://reset/" + n100, "reset/" + n100},
        {"marrowkin://invite/" + n101, std::nullopt},
        {"marrowkin://open/x#" + f1000, "open/x#" + f1000},
        {"marrowkin://open/x#" + f1001, std::nullopt},
        {"marrowkin://open/a/b", std::nullopt},
        {"marrowkin://open/a~b", std::nullopt},
        {"marrowkin://open/a+b", std::nullopt},
        {"marrowkin://reset/a.b", std::nullopt},
        {"marrowkin://invite/a%20b", std::nullopt},
        {"marrowkin://open/x#a,b", std::nullopt},
        {"marrowkin://OPEN/atlas", std::nullopt},
        {"marrowkin://open/", std::nullopt},
        {"marrowkin://open///", std::nullopt},
        {"marrowkin://other/atlas", std::nullopt},
        {"marrowkin:open/atlas", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_of(c.link), c.route) << c.link;
}

TEST(DeepLinks, FragmentCharacters) {
    // The empty fragment and every character of the allowed set pass; a space, '#', ',', ';', a
    // non-ASCII byte, a quote or '<' is rejected.
    EXPECT_FALSE(fragment_has_bad_char(""));
    EXPECT_FALSE(fragment_has_bad_char("azAZ09%-_.~=&?:/+"));
    for (std::string bad : {" ", "#", ",", ";", "\xC3\xA9", "a\"b", "<"})
        EXPECT_TRUE(fragment_has_bad_char(bad)) << bad;
}

class DeepLinkDelivery : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(shell.ready()); }

    // Gives the helper an address under its lock. Pages on exactly that scheme, host and port then
    // count as helper pages, as OtherOriginsKeepTheRouteWaiting shows.
    void hand_over() {
        auto& helper = shell.app().state<Helper>();
        std::lock_guard lock(helper.url_lock);
        helper.url = "http://127.0.0.1:4567";
    }
    // Each link is dereferenced after parsing without a check, so every link passed here must be
    // one that url::parse accepts.
    void open_urls(std::vector<std::string> links) {
        platform::RunEvent event{platform::RunEvent::Kind::urls_opened, {}};
        for (const auto& link : links)
            event.urls.push_back(*url::parse(link));
        ASSERT_TRUE(shell.backend().fire_run_event(std::move(event)));
    }
    void load(const std::string& address) {
        ASSERT_TRUE(shell.backend().fire_page_load("main", PageLoadEvent::finished, address));
    }
    std::vector<std::string> scripts() { return shell.scripts("main"); }

    RunningShell shell;
};

// Only the last routable link of the event is kept: the unroutable third link is dropped, and the
// earlier open route is replaced. The entry page /desktop/enter does not take the route, the
// helper root does, and loading the root again sends nothing more.
TEST_F(DeepLinkDelivery, WaitsForAHelperPageOtherThanTheEntryAndIsSentOnce) {
    open_urls({"marrowkin://open/first", "marrowkin://reset/second", "marrowkin://bogus/third"});
    load("app://localhost/index.html");
    hand_over();
    load("http://127.0.0.1:4567/desktop/enter?key=ab");
    EXPECT_TRUE(scripts().empty());
    load("http://127.0.0.1:4567/");
    EXPECT_EQ(scripts(), std::vector<std::string>{link_event_script("reset/second")});
    // Pins the script's exact text: the route is stored on window.mirokLink and also dispatched as
    // the event's detail, as a JSON string in both places.
    EXPECT_EQ(link_event_script("reset/second"),
              "window.mirokLink = \"reset/second\"; "
              "window.dispatchEvent(new CustomEvent('mirok-link', { detail: \"reset/second\" }))");
    load("http://127.0.0.1:4567/");
    EXPECT_EQ(scripts().size(), 1u);
}

// While a helper page shows, every routable link in the event is sent at once, in the order the
// links came.
TEST_F(DeepLinkDelivery, IsSentAtOnceWhileAHelperPageShows) {
    hand_over();
    load("http://127.0.0.1:4567/projects");
    open_urls({"zadaridad://invite/crew", "marrowkin://open/atlas#x"});
    EXPECT_EQ(scripts(), (std::vector{link_event_script("invite/crew"), link_event_script("open/atlas#x")}));
}

// Each address differs from the helper's in one part only: host, port or scheme. Each load keeps
// the route waiting, and since only one route is held, the three opens leave a single pending
// copy.
TEST_F(DeepLinkDelivery, OtherOriginsKeepTheRouteWaiting) {
    hand_over();
    for (auto address : {"http://localhost:4567/", "http://127.0.0.1:4568/", "https://127.0.0.1:4567/"}) {
        load(address);
        open_urls({"marrowkin://open/atlas"});
        EXPECT_TRUE(scripts().empty()) << address;
    }
    auto& helper = shell.app().state<Helper>();
    std::lock_guard lock(helper.pending_lock);
    EXPECT_EQ(helper.pending, "open/atlas#");
}

} // namespace
} // namespace roza_mirok::test
