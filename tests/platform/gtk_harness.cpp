// The contract suite against the GTK backend: real windows and WebKit pages under an X server of
// the test's own; a loopback server holds the slow pages and hears what the pages report.
#include "harness.hpp"

#include "../gtk/page_process.hpp"
#include "../gtk/support.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <sys/mman.h>
#include <unistd.h>

namespace contract {
namespace {

using namespace gtk_test;

// This process's standard error, kept while the object lives and then passed on to where it went
// before, so that a test can read what an application run in this process wrote.
class StandardErrorCopy {
  public:
    StandardErrorCopy() {
        std::fflush(stderr);
        m_kept = memfd_create("standard-error", MFD_CLOEXEC);
        m_before = dup(STDERR_FILENO);
        if (m_kept < 0 || m_before < 0 || dup2(m_kept, STDERR_FILENO) < 0)
            ADD_FAILURE() << "standard error cannot be kept";
    }
    ~StandardErrorCopy() { (void)end(); }

    // Gives standard error back and returns what was written meanwhile.
    std::string end() {
        if (m_before < 0)
            return m_text;
        std::fflush(stderr);
        dup2(m_before, STDERR_FILENO);
        close(m_before);
        m_before = -1;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(m_kept, buffer, sizeof buffer, at)) > 0; at += n)
            m_text.append(buffer, static_cast<std::size_t>(n));
        close(m_kept);
        if (!m_text.empty())
            (void)!write(STDERR_FILENO, m_text.data(), m_text.size());
        return m_text;
    }

  private:
    int m_kept = -1;
    int m_before = -1;
    std::string m_text;
};

class GtkHarness final : public Harness {
  public:
    // A load a test left held ends before the server does, so that none of the server's threads
    // outlives it.
    ~GtkHarness() override {
        std::lock_guard lock(m_lock);
        for (const auto& name : m_held)
            m_server.release(name);
    }

    int run(platform::Builder builder, std::function<void(platform::App)> driver) override {
        auto context = test_context({{"/index.html", "<!doctype html><title>contract</title><p>index</p>"}});
        auto setup = builder.setup;
        StandardErrorCopy errors;
        auto result = run_app(context, setup, std::move(driver), std::move(builder));
        const std::string text = errors.end();
        m_events = result.events;
        m_errors.clear();
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            m_errors.push_back(text.substr(at, end - at));
        EXPECT_FALSE(result.timed_out);
        return result.status;
    }

    std::vector<platform::RunEvent::Kind> events() override { return m_events; }
    std::vector<std::string> error_lines() override { return m_errors; }

    platform::WindowSettings window(const std::string& label, platform::PageLoadHandler also) override {
        int instance;
        {
            std::lock_guard lock(m_lock);
            instance = ++m_instances[label];
        }
        platform::WindowSettings s;
        s.label = label;
        s.page = "index.html";
        s.title = "Contract " + label;
        s.visible = false;
        s.on_page_load = [this, label, instance, also = std::move(also)](
                             platform::Window& w, platform::PageLoadEvent event, const url::Url& page) {
            // The window's own handler first: what it asks of the window comes before what the
            // test asks once it has heard of the load.
            if (also)
                also(w, event, page);
            m_loads.add(load_entry(label, instance, event, page.href()));
        };
        return s;
    }

    void wait_until_loaded(const platform::App&, const std::string& label) override {
        ASSERT_TRUE(m_loads.wait_for(load_entry(label, instance(label), platform::PageLoadEvent::finished,
                                                "app://localhost/index.html")));
    }

    // The page itself, a script it cannot be parsed without, or an image it does not wait for is
    // held by the server until end_load.
    void begin_load(const platform::App& app, const std::string& label, Hold hold) override {
        std::string name = label + std::to_string(++m_slow_pages);
        const std::string page = "<!doctype html><title>" + name + "</title><p>slow</p>";
        std::string address, held;
        if (hold == Hold::response) {
            held = name;
            address = m_server.base() + "/hold/" + name;
            m_server.page("/hold/" + name, "text/html", page);
        } else {
            held = name + (hold == Hold::parsing ? ".js" : ".svg");
            address = m_server.base() + "/" + name + ".html";
            m_server.page("/" + name + ".html", "text/html",
                          page + (hold == Hold::parsing ? "<script src='/hold/" + held + "'></script>"
                                                        : "<img src='/hold/" + held + "'>"));
            m_server.page("/hold/" + held, hold == Hold::parsing ? "text/javascript" : "image/svg+xml", "");
        }
        {
            std::lock_guard lock(m_lock);
            m_loading[label] = {held, address};
            m_held.push_back(held);
        }
        ASSERT_TRUE(app.window(label)->navigate(address));
        ASSERT_TRUE(
            m_loads.wait_for(load_entry(label, instance(label), platform::PageLoadEvent::started, address)));
        // The held request arrives once the page's document is there and its parser got to it.
        if (hold != Hold::response) {
            ASSERT_TRUE(
                eventually([&] { return std::ranges::count(m_server.requests(), "/hold/" + held) > 0; }));
        }
    }

    void end_load(const platform::App&, const std::string& label, End end) override {
        std::pair<std::string, std::string> loading;
        {
            std::lock_guard lock(m_lock);
            loading = m_loading[label];
        }
        if (end == End::failed) {
            // The handler hears of the failure with the address that failed; what follows reads
            // the page once it has settled.
            m_server.fail(loading.first);
            ASSERT_TRUE(m_loads.wait_for(
                load_entry(label, instance(label), platform::PageLoadEvent::failed, loading.second)));
            return;
        }
        m_server.release(loading.first);
        ASSERT_TRUE(m_loads.wait_for(
            load_entry(label, instance(label), platform::PageLoadEvent::finished, loading.second)));
    }

    void end_page_process(const platform::App& app, const std::string& label) override {
        ASSERT_TRUE(kill_page_process(app, "Contract " + label));
    }

    void wait_until_reloaded(const platform::App&, const std::string& label) override {
        const std::string loaded = load_entry(label, instance(label), platform::PageLoadEvent::finished,
                                              "app://localhost/index.html");
        ASSERT_TRUE(m_loads.wait_until(
            [&](const std::vector<std::string>& loads) { return std::ranges::count(loads, loaded) >= 2; }));
    }

    std::string mark(const std::string& name) override {
        return "document.documentElement.dataset.marks = (document.documentElement.dataset.marks || '') + '" +
               name + ";'";
    }

    std::vector<std::string> marks(const platform::App& app, const std::string& label) override {
        std::string id = "marks" + std::to_string(++m_reads) + " ";
        auto asked =
            app.window(label)->eval("fetch('" + m_server.base() + "/report?m=' + encodeURIComponent('" + id +
                                    "' + (document.documentElement.dataset.marks || '')),"
                                    " {mode: 'no-cors'})");
        EXPECT_TRUE(asked);
        auto messages = m_server.wait_until([&](const std::vector<std::string>& all) {
            return std::ranges::any_of(all, [&](const std::string& m) { return m.starts_with(id); });
        });
        std::vector<std::string> found;
        if (!messages) {
            ADD_FAILURE() << "the page of " << label << " did not answer";
            return found;
        }
        std::string text =
            *std::ranges::find_if(*messages, [&](const std::string& m) { return m.starts_with(id); });
        return split_marks(text.substr(id.size()));
    }

    std::optional<std::vector<std::string>> marks_so_far(const platform::App& app,
                                                         const std::string& label) override {
        auto text = evaluate_now(app, "Contract " + label, "document.documentElement.dataset.marks || ''");
        if (!text)
            return std::nullopt;
        return split_marks(*text);
    }

    bool has_menu(const platform::App& app) override {
        auto answer = std::make_shared<std::promise<bool>>();
        auto has = answer->get_future();
        app.post([answer] {
            answer->set_value(gtk_application_get_menubar(GTK_APPLICATION(g_application_get_default())) !=
                              nullptr);
        });
        return has.get();
    }

  private:
    static std::vector<std::string> split_marks(std::string text) {
        std::vector<std::string> found;
        for (std::size_t at = 0; (at = text.find(';')) != std::string::npos; text.erase(0, at + 1))
            found.push_back(text.substr(0, at));
        return found;
    }

    static std::string load_entry(const std::string& label, int instance, platform::PageLoadEvent event,
                                  const std::string& page) {
        const char* kind = event == platform::PageLoadEvent::started  ? " started "
                           : event == platform::PageLoadEvent::failed ? " failed "
                                                                      : " finished ";
        return label + "#" + std::to_string(instance) + kind + page;
    }
    int instance(const std::string& label) {
        std::lock_guard lock(m_lock);
        return m_instances[label];
    }

    PageServer m_server;
    mirok_test::Recorder<std::string> m_loads;
    std::mutex m_lock;
    std::map<std::string, int> m_instances;
    std::map<std::string, std::pair<std::string, std::string>> m_loading; // hold name, address
    std::vector<std::string> m_held;                                      // every hold name so far
    std::atomic<int> m_slow_pages{0};
    std::atomic<int> m_reads{0};
    // Of the last run; written and read on the test's thread only.
    std::vector<platform::RunEvent::Kind> m_events;
    std::vector<std::string> m_errors;
};

} // namespace

std::unique_ptr<Harness> make_harness() {
    return std::make_unique<GtkHarness>();
}

} // namespace contract

int main(int argc, char** argv) {
    return gtk_test::run_tests_on_own_display(argc, argv, true);
}
