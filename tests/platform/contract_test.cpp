// The seam's contract, run against every backend: what App and Window promise the shell about
// the run, arguments, errors, threads and scripts, whichever platform is underneath.
#include "harness.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using mirok_test::hang_guard;
using platform::App;
using platform::Result;
using platform::Window;
using platform::WindowSettings;

namespace {

// Fixture shared by every test. Each test gets its own harness from contract::make_harness, so the
// events, error lines and marks a test reads come only from its own run.
class Contract : public ::testing::Test {
  protected:
    // Registers the plugins in the order given, installs the set-up hook, and hands the builder
    // and driver to the harness. The value returned is the run's exit status, which the tests
    // compare with what the contract expects.
    int run(std::function<Result<>(App&)> setup, std::function<void(App)> driver,
            std::vector<platform::Plugin> plugins = {}) {
        platform::Builder builder;
        for (auto plugin : plugins)
            builder.plugin(plugin);
        builder.setup_hook(std::move(setup));
        return harness->run(std::move(builder), std::move(driver));
    }
    // Drops the window from the Result<Window> and keeps only a failure, so set-up hooks can
    // return the outcome directly. The optional handler is passed along with the harness's own
    // settings, as the page-load test does with its own handler.
    Result<> create(App& app, const std::string& label, platform::PageLoadHandler also = {}) {
        auto window = app.create_window(harness->window(label, std::move(also)));
        if (!window)
            return std::unexpected(window.error());
        return {};
    }
    // Returns a script the harness can later report by name through marks() or marks_so_far(). For
    // example, eval(mark("posted")) followed by marks() yields {"posted"}.
    std::string mark(const std::string& name) { return harness->mark(name); }

    // gtest builds a new fixture for each test, so each test starts with its own harness.
    std::unique_ptr<contract::Harness> harness = contract::make_harness();
};

// Holds the main thread until released, to show which calls from another thread wait for it.
class MainThreadGate {
  public:
    // Blocks the calling thread until the posted task has started on the main thread. When
    // construction returns, the main thread is known to be occupied inside the task. It stays
    // there until open() is called or hang_guard runs out.
    explicit MainThreadGate(const App& app) {
        // The promise is move-only, but the posted callable must be copyable. Sharing the promise
        // through a shared_ptr keeps it alive for both the constructor and the task.
        auto entered = std::make_shared<std::promise<void>>();
        auto inside = entered->get_future();
        app.post([this, entered] {
            entered->set_value();
            // A bounded wait means a call that wrongly waits for the main thread stalls only until
            // hang_guard, not forever. The timeout is then reported through held_too_long()
            // instead of hanging the test.
            m_held_too_long = m_open.get_future().wait_for(hang_guard) != std::future_status::ready;
        });
        inside.wait();
    }
    // If an ASSERT leaves the driver early, this releases the main thread at once rather than
    // leaving it blocked until hang_guard expires.
    ~MainThreadGate() { open(); }
    // The m_opened flag makes a second call harmless. Setting a std::promise twice throws
    // std::future_error, and both the destructor and the tests call open().
    void open() {
        if (!m_opened) {
            m_opened = true;
            m_open.set_value();
        }
    }
    // True when the gate had to give up: something on this side waited for the main thread.
    bool held_too_long() const { return m_held_too_long; }

  private:
    std::promise<void> m_open;
    bool m_opened = false;
    // Stays false unless the task's wait for m_open timed out.
    bool m_held_too_long = false;
};

// Runs the function on the main thread and returns its result.
template <typename T> T on_main(const App& app, std::function<T()> work) {
    // Shares the promise for the same copyability reason as the gate. When post refuses the work
    // because the loop has ended, a failure is recorded and T{} is returned, instead of waiting on
    // a future that nothing would ever set.
    auto answer = std::make_shared<std::promise<T>>();
    auto result = answer->get_future();
    if (!app.post([answer, work] { answer->set_value(work()); })) {
        ADD_FAILURE() << "the event loop has ended";
        return T{};
    }
    // Blocks the caller until the main thread has run the work and stored its answer.
    return result.get();
}

// Used as a barrier. The tests call it after posting actions from the driver thread, then check
// state that those actions should already have changed on the main thread.
void sync(const App& app) {
    on_main<bool>(app, [] { return true; });
}

// Collapses a result into one comparable string: "no error" on success, otherwise the error
// message. The template covers results that carry a value, such as is_visible and url.
std::string error_of(const Result<>& r) {
    return r ? "no error" : r.error().message;
}
template <typename T> std::string error_of(const Result<T>& r) {
    return r ? "no error" : r.error().message;
}

// ---- the run ----------------------------------------------------------------------------------

TEST_F(Contract, TheSetUpHookRunsOnceOnTheMainThreadAndTheFirstExitDecidesTheStatus) {
    using Kind = platform::RunEvent::Kind;
    // One scenario: a driver body run inside the test's own driver, and the exit status the run
    // must end with.
    struct Case {
        std::string what;
        std::function<void(App)> driver;
        int status;
    };
    // The second case traces the first-exit rule: exit(4) is requested, then exit(5). The run
    // still ends with 4, and the harness's own exit 0 after the driver returns changes nothing
    // either.
    const std::vector<Case> cases = {
        // The harness asks to exit with 0 once the driver returns.
        {"no request of the driver's", [](App) {}, 0},
        {"two requests from another thread",
         [](App app) {
             app.exit(4);
             app.exit(5);
         },
         4},
        {"a request on the main thread",
         [](App app) {
             // Here exit(3) is requested from the main thread. on_main returns only after it has
             // run, and the harness's later exit 0 does not override it.
             on_main<bool>(app, [app] {
                 app.exit(3);
                 return true;
             });
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // These are atomic because the hook writes them on the main thread while the driver thread
        // reads them. hook_had_run is plain because it is written on the driver thread and read
        // only after run returns.
        std::atomic<int> hooks{0};
        std::atomic<bool> hook_on_main{false};
        bool hook_had_run = false;
        int status = run(
            [&](App& app) -> Result<> {
                hook_on_main = app.is_main_thread();
                ++hooks;
                return {};
            },
            [&](App app) {
                // Captured at the start of the driver. A count of exactly 1 shows that the hook
                // had finished before the ready event started the driver.
                hook_had_run = hooks == 1;
                c.driver(app);
            });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(hooks, 1);
        EXPECT_TRUE(hook_on_main);
        EXPECT_TRUE(hook_had_run) << "the driver, which the ready event starts, came before the set-up hook";
        // Exactly one ready and one exit event in every case, even when the driver asked to exit
        // twice.
        EXPECT_EQ(harness->events(), (std::vector<Kind>{Kind::ready, Kind::exit}));
    }
}

TEST_F(Contract, AFailingSetUpHookEndsTheRunWithOneLineAndStatus1) {
    // Covers both ways a hook can fail: returning an error and throwing. Both must produce the
    // same single line and status.
    const std::vector<std::pair<std::string, std::function<Result<>(App&)>>> hooks = {
        // What the hook made before it failed stays until the application ends.
        {"returns an error",
         [this](App& app) -> Result<> {
             if (auto r = create(app, "made"); !r)
                 return r;
             return platform::fail("the disk is full");
         }},
        {"throws", [](App&) -> Result<> { throw std::runtime_error("the disk is full"); }},
    };
    for (const auto& [what, hook] : hooks) {
        SCOPED_TRACE(what);
        bool driven = false;
        // The driver must never run, because a failed set-up emits no ready event.
        int status = run(hook, [&](App) { driven = true; });
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(driven) << "the ready event came";
        EXPECT_EQ(harness->events(), std::vector<platform::RunEvent::Kind>{}) << "neither ready nor exit";
        // Other output may appear on the error stream, so only lines with the set-up failure
        // prefix are collected. Exactly one must remain, carrying the hook's message; for the
        // throwing hook, that message is the exception's what().
        std::vector<std::string> said;
        for (const auto& line : harness->error_lines())
            if (line.starts_with("Failed to setup app"))
                said.push_back(line);
        EXPECT_EQ(said, std::vector<std::string>{
                            "Failed to setup app: error encountered during setup hook: the disk is full"});
    }
}

// The gate keeps the main thread busy while the driver posts work and then requests exit. Exit
// must return at once, and the work posted before it must still run before the loop ends.
TEST_F(Contract, ExitFromAnotherThreadNeverWaitsAndComesAfterWhatWasPostedBeforeIt) {
    std::optional<MainThreadGate> gate;
    std::atomic<bool> earlier_ran{false};
    int status = run([](App&) -> Result<> { return {}; },
                     [&](App app) {
                         // Blocks until the main thread is inside the gate's task. The post and
                         // the exit below are therefore both queued behind it.
                         gate.emplace(app);
                         ASSERT_TRUE(app.post([&earlier_ran] { earlier_ran = true; }));
                         app.exit(6);
                         // Opened only after exit has returned. If exit had waited for the main
                         // thread, the gate would have given up after hang_guard and
                         // held_too_long() would be true.
                         gate->open();
                     });
    EXPECT_EQ(status, 6);
    ASSERT_TRUE(gate);
    EXPECT_FALSE(gate->held_too_long()) << "exit waited for the busy main thread";
    EXPECT_TRUE(earlier_ran) << "the loop ended before work posted ahead of the exit";
}

TEST_F(Contract, AfterTheRunEveryOperationFailsAndNothingWaits) {
    // Copies the App out of the driver so it outlives the run, letting the test call into a
    // backend whose loop has ended.
    std::optional<App> kept;
    int status = run([&](App& app) { return create(app, "w"); }, [&](App app) { kept.emplace(app); });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(kept);
    // Builds a handle directly from the backend and label. Every window call on it, and post
    // itself, must report failure promptly instead of blocking on the finished loop.
    Window w(kept->backend(), "w");
    EXPECT_FALSE(w.show());
    EXPECT_FALSE(w.is_visible());
    EXPECT_FALSE(w.url());
    EXPECT_FALSE(kept->post([] {}));
}

// ---- windows ------------------------------------------------------------------------------------

TEST_F(Contract, WindowsAreCreatedOnlyWithALabelOfTheirOwnAndAPositiveSize) {
    struct Case {
        std::string what;
        std::function<void(WindowSettings&)> change;
        std::string error;
    };
    // Each case changes one field of otherwise valid settings. The label "taken" is already used
    // by the window the set-up hook creates.
    const std::vector<Case> cases = {
        {"no label", [](WindowSettings& s) { s.label.clear(); }, "a window needs a label"},
        {"a label in use", [](WindowSettings& s) { s.label = "taken"; },
         "a window labelled \"taken\" already exists"},
        {"no width", [](WindowSettings& s) { s.inner_size.width = 0; }, "a window needs a positive size"},
        {"a negative height", [](WindowSettings& s) { s.inner_size.height = -5; },
         "a window needs a positive size"},
    };
    int status = run([&](App& app) { return create(app, "taken"); },
                     [&](App app) {
                         for (const auto& c : cases) {
                             // Fresh settings for each case, so one case's change cannot leak into
                             // the next.
                             WindowSettings settings = harness->window("fresh");
                             c.change(settings);
                             EXPECT_EQ(error_of(app.create_window(std::move(settings))), c.error) << c.what;
                         }
                         // After four refusals, no window labelled "fresh" may be registered.
                         EXPECT_FALSE(app.window("fresh")) << "a refused window must not be half there";
                         // From this thread the creation waits for the main thread: the window is
                         // there once the call returns.
                         auto made = app.create_window(harness->window("fresh"));
                         ASSERT_TRUE(made) << made.error().message;
                         EXPECT_TRUE(app.window("fresh"));
                         // A newly created window starts hidden.
                         EXPECT_EQ(made->is_visible(), false);
                     });
    EXPECT_EQ(status, 0);
}

TEST_F(Contract, EveryOperationOnAWindowThatIsNotThereFailsTheSameWay) {
    using Operation = std::function<std::string(Window&)>;
    // Lists every window operation, actions and queries alike. Each must fail with exactly the
    // message naming the missing label.
    const std::vector<std::pair<std::string, Operation>> operations = {
        {"show", [](Window& w) { return error_of(w.show()); }},
        {"focus", [](Window& w) { return error_of(w.focus()); }},
        {"close", [](Window& w) { return error_of(w.close()); }},
        {"is_visible", [](Window& w) { return error_of(w.is_visible()); }},
        {"url", [](Window& w) { return error_of(w.url()); }},
        {"eval", [](Window& w) { return error_of(w.eval("1")); }},
        {"navigate", [](Window& w) { return error_of(w.navigate("app://localhost/index.html")); }},
    };
    // Builds the handle directly from the backend. app.window() would return nothing for a missing
    // label, and then the operations could not be called at all.
    auto check = [&](App app, const std::string& label, const std::string& where) {
        Window window(app.backend(), label);
        for (auto& [name, operation] : operations)
            EXPECT_EQ(operation(window), "no window labelled \"" + label + "\"") << name << " " << where;
    };
    int status = run(
        [&](App& app) -> Result<> {
            // The application outlives "closing": a backend may end with its last window.
            if (auto r = create(app, "keeper"); !r)
                return r;
            return create(app, "closing");
        },
        [&](App app) {
            EXPECT_FALSE(app.window("never"));
            check(app, "never", "from another thread");
            // The same check is repeated on the main thread, where operations act directly instead
            // of being posted.
            on_main<bool>(app, [&] {
                check(app, "never", "on the main thread");
                return true;
            });
            // A close from this thread is posted. sync waits until it has run, after which a
            // closed label must fail exactly like one that never existed.
            ASSERT_TRUE(app.window("closing")->close());
            sync(app);
            EXPECT_FALSE(app.window("closing"));
            check(app, "closing", "once closed");
        });
    EXPECT_EQ(status, 0);
}

TEST_F(Contract, OnTheMainThreadShowActsAtOnceAndCloseWaitsForALaterTurn) {
    int status = run(
        [&](App& app) -> Result<> {
            if (auto r = create(app, "keeper"); !r)
                return r;
            return create(app, "w");
        },
        [&](App app) {
            // Runs every step in one main-thread task, so "still there 1" shows the close has not
            // happened within the same turn. std::to_string on a bool gives "0" or "1".
            auto seen = on_main<std::vector<std::string>>(app, [app] {
                auto w = app.window("w");
                std::vector<std::string> r;
                // The window and its visibility query are dereferenced without checks, because the
                // set-up hook created "w" and this runs on the main thread while the loop is live.
                r.push_back("visible " + std::to_string(*w->is_visible()));
                r.push_back("show " + error_of(w->show()));
                r.push_back("visible " + std::to_string(*w->is_visible()));
                r.push_back("focus " + error_of(w->focus()));
                r.push_back("close " + error_of(w->close()));
                r.push_back("still there " + std::to_string(app.window("w").has_value()));
                return r;
            });
            EXPECT_EQ(seen, (std::vector<std::string>{"visible 0", "show no error", "visible 1",
                                                      "focus no error", "close no error", "still there 1"}));
            // A later turn of the loop, by which time the deferred close has removed "w".
            sync(app);
            EXPECT_FALSE(app.window("w")) << "the close ran on a later turn";
        });
    EXPECT_EQ(status, 0);
}

// While the gate holds the main thread, every action must return success without waiting. Once the
// gate opens, queries must see the effects of everything posted before them.
TEST_F(Contract, FromAnotherThreadActionsArePostedAndQueriesWaitForTheirAnswer) {
    int status = run(
        [&](App& app) -> Result<> {
            if (auto r = create(app, "w"); !r)
                return r;
            return create(app, "doomed");
        },
        [&](App app) {
            auto w = app.window("w");
            auto doomed = app.window("doomed");
            ASSERT_TRUE(w && doomed);
            // Waits for the first page, so that the eval below is not held back for a page that
            // has not loaded yet.
            harness->wait_until_loaded(app, "w");
            {
                MainThreadGate gate(app);
                // None of these may wait for the main thread, which is busy.
                EXPECT_TRUE(w->show());
                EXPECT_TRUE(w->focus());
                EXPECT_TRUE(w->eval(harness->mark("posted")));
                EXPECT_TRUE(w->navigate("app://localhost/index.html#posted"));
                EXPECT_TRUE(doomed->close());
                // Registering event handlers is also checked not to wait for the busy main thread.
                w->on_window_event([](const platform::WindowEvent&) {});
                app.on_menu_event([](App&, const std::string&) {});
                EXPECT_TRUE(app.window("doomed")) << "the close is still queued behind the busy main thread";
                gate.open();
                // The queries are answered after what was posted before them.
                EXPECT_EQ(w->is_visible(), true);
                EXPECT_EQ(w->url(), "app://localhost/index.html#posted");
                EXPECT_FALSE(app.window("doomed"));
                // False means none of the calls above blocked long enough for the gate to give up.
                EXPECT_FALSE(gate.held_too_long());
            }
            // The posted script ran exactly once on the page.
            EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{"posted"});
            // Setting the menu waits until the menu is in place.
            ASSERT_TRUE(app.set_menu(platform::MenuBar{{{"File", {platform::OwnItem{"open", "Open", {}}}}}}));
            EXPECT_TRUE(harness->has_menu(app));
        });
    EXPECT_EQ(status, 0);
}

// The asker thread keeps querying while the loop ends with exit(5). The loop spins while the query
// returns a result of either value, and stops only at the first failure. That query must fail
// rather than wait for an answer that never comes.
TEST_F(Contract, AQueryTheEndedLoopCanNoLongerAnswerFailsInsteadOfHanging) {
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    std::thread asker;
    int status = run([&](App& app) { return create(app, "w"); },
                     [&](App app) {
                         asker = std::thread([app, answered] {
                             Window w(app.backend(), "w");
                             while (w.is_visible())
                                 std::this_thread::yield();
                             answered->set_value();
                         });
                         app.exit(5);
                     });
    EXPECT_EQ(status, 5);
    // Waits at most hang_guard. If no answer came, the thread is detached so the test reports the
    // failure instead of hanging in join.
    bool ended = done.wait_for(hang_guard) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a query posted while the loop ended never got an answer";
    if (ended)
        asker.join();
    else
        asker.detach();
}

// Scripts sent before the first load are held and run in the order sent. They run before the mark
// that the window's finished handler leaves.
TEST_F(Contract, ScriptsAskedBeforeThePageHasLoadedRunOnItInOrder) {
    // The window's own page-load handler leaves a mark too: held scripts come before it.
    auto on_load = [this](Window& w, platform::PageLoadEvent event, const url::Url&) {
        // Only the finished event leaves a mark, so "loaded" appears once.
        if (event == platform::PageLoadEvent::finished)
            (void)w.eval(mark("loaded"));
    };
    int status = run(
        [&](App& app) -> Result<> {
            // The handler is passed as the extra page-load handler, alongside the harness's own
            // settings.
            if (auto r = create(app, "w", on_load); !r)
                return r;
            // At once after the creation, long before the page can have loaded.
            auto w = app.window("w");
            (void)w->eval(mark("first"));
            (void)w->eval(mark("second"));
            return {};
        },
        [&](App app) {
            // The expected order is "first", then "second", then "loaded".
            harness->wait_until_loaded(app, "w");
            EXPECT_EQ(harness->marks(app, "w"), (std::vector<std::string>{"first", "second", "loaded"}));
        });
    EXPECT_EQ(status, 0);
}

TEST_F(Contract, APageStillBeingFetchedHoldsNoScriptsBack) {
    using Hold = contract::Harness::Hold;
    int status = run([&](App& app) { return create(app, "w"); },
                     [&](App app) {
                         auto w = app.window("w");
                         harness->wait_until_loaded(app, "w");

                         // The page on screen takes them at once while another is fetched; the new one starts
                         // afresh.
                         harness->begin_load(app, "w", Hold::response);
                         ASSERT_TRUE(w->eval(mark("one")));
                         ASSERT_TRUE(w->eval(mark("two")));
                         sync(app);
                         // Both scripts ran on the old page without waiting for the pending load.
                         EXPECT_EQ(harness->marks_so_far(app, "w"), (std::vector<std::string>{"one", "two"}));
                         harness->end_load(app, "w", contract::Harness::End::finished);
                         // Once the new document has finished, its mark list starts empty.
                         EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{});

                         // A load that fails leaves the page, with what it got meanwhile.
                         harness->begin_load(app, "w", Hold::response);
                         ASSERT_TRUE(w->eval(mark("during")));
                         sync(app);
                         EXPECT_EQ(harness->marks_so_far(app, "w"), std::vector<std::string>{"during"});
                         // A failed load keeps the old page, so "during" is still reported
                         // afterwards.
                         harness->end_load(app, "w", contract::Harness::End::failed);
                         EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{"during"});
                     });
    EXPECT_EQ(status, 0);
}

TEST_F(Contract, ScriptsWaitForTheDocumentToBeParsedButNotForItsSubresources) {
    using Hold = contract::Harness::Hold;
    int status = run([&](App& app) { return create(app, "w"); },
                     [&](App app) {
                         auto w = app.window("w");
                         harness->wait_until_loaded(app, "w");

                         // Shown but not parsed: scripts wait, in order; a reload does not.
                         harness->begin_load(app, "w", Hold::parsing);
                         ASSERT_TRUE(w->eval(mark("a")));
                         ASSERT_TRUE(w->reload(mark("reload")));
                         ASSERT_TRUE(w->eval(mark("b")));
                         sync(app);
                         // Only the reload's script has run; "a" and "b" are still held.
                         EXPECT_EQ(harness->marks_so_far(app, "w"), std::vector<std::string>{"reload"});
                         harness->end_load(app, "w", contract::Harness::End::finished);
                         // After parsing, the held scripts run in the order sent, after the
                         // reload's mark.
                         EXPECT_EQ(harness->marks(app, "w"), (std::vector<std::string>{"reload", "a", "b"}));

                         // Parsed, with an image that does not come: scripts run without waiting for it.
                         harness->begin_load(app, "w", Hold::subresource);
                         ASSERT_TRUE(w->eval(mark("c")));
                         // "c" is reported without end_load, so the script did not wait for the
                         // missing resource.
                         EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{"c"});
                         harness->end_load(app, "w", contract::Harness::End::finished);
                         EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{"c"});
                     });
    EXPECT_EQ(status, 0);
}

TEST_F(Contract, ScriptsForADocumentReplacedBeforeItWasParsedNeverReachTheNextOne) {
    using Hold = contract::Harness::Hold;
    int status = run([&](App& app) { return create(app, "w"); },
                     [&](App app) {
                         harness->wait_until_loaded(app, "w");
                         // "lost" is held for a document that is then replaced by a second load
                         // before it was parsed.
                         harness->begin_load(app, "w", Hold::parsing);
                         ASSERT_TRUE(app.window("w")->eval(mark("lost")));
                         harness->begin_load(app, "w", Hold::response);
                         harness->end_load(app, "w", contract::Harness::End::finished);
                         // The replacing document reports no marks, so the held script was
                         // dropped.
                         EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{});
                     });
    EXPECT_EQ(status, 0);
}

TEST_F(Contract, ADocumentTakesAScriptSentOncePerDocumentOnlyOnce) {
    using platform::Delivery;
    using Hold = contract::Harness::Hold;
    int status = run([&](App& app) { return create(app, "w"); },
                     [&](App app) {
                         auto w = app.window("w");
                         harness->wait_until_loaded(app, "w");
                         // A noted script counts, a plain one does not; a plain one runs each time.
                         for (auto [name, delivery] : std::vector<std::pair<std::string, Delivery>>{
                                  {"noted", Delivery::noted},
                                  {"noted", Delivery::once_per_document},
                                  {"plain", Delivery::parsed},
                                  {"plain", Delivery::once_per_document},
                                  {"plain", Delivery::once_per_document},
                                  {"noted", Delivery::noted},
                              })
                             ASSERT_TRUE(w->eval(mark(name), delivery));
                         EXPECT_EQ(harness->marks(app, "w"),
                                   (std::vector<std::string>{"noted", "plain", "plain", "noted"}));

                         // Each document once, whether it takes them at once or after it has been parsed.
                         harness->begin_load(app, "w", Hold::parsing);
                         ASSERT_TRUE(w->eval(mark("noted"), Delivery::once_per_document));
                         ASSERT_TRUE(w->eval(mark("noted"), Delivery::once_per_document));
                         harness->end_load(app, "w", contract::Harness::End::finished);
                         ASSERT_TRUE(w->eval(mark("noted"), Delivery::once_per_document));
                         EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{"noted"});
                     });
    EXPECT_EQ(status, 0);
}

TEST_F(Contract, WhenThePageProcessEndsScriptsAreDroppedAndAReloadBringsThePageBack) {
    int status = run([&](App& app) { return create(app, "w"); },
                     [&](App app) {
                         auto w = app.window("w");
                         harness->wait_until_loaded(app, "w");
                         ASSERT_TRUE(w->eval(mark("before")));
                         EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{"before"});

                         // After the page process ends, eval still reports success, but the
                         // "dropped" script never runs.
                         harness->end_page_process(app, "w");
                         ASSERT_TRUE(w->eval(mark("dropped")));
                         // There is no page to run it: the platform reloads the page itself.
                         ASSERT_TRUE(w->reload(mark("reload")));
                         harness->wait_until_reloaded(app, "w");
                         // The reloaded page reports neither the dropped script nor the reload's
                         // mark.
                         EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{});
                         ASSERT_TRUE(w->eval(mark("after")));
                         EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{"after"});
                     });
    EXPECT_EQ(status, 0);
}

TEST_F(Contract, AWindowClosedWhileItsScriptsWaitDropsThem) {
    int status = run(
        [&](App& app) -> Result<> {
            if (auto r = create(app, "w"); !r)
                return r;
            return create(app, "other");
        },
        [&](App app) {
            harness->wait_until_loaded(app, "w");
            // "late" is left waiting for a document held at parsing, then the window is closed.
            harness->begin_load(app, "w", contract::Harness::Hold::parsing);
            ASSERT_TRUE(app.window("w")->eval(mark("late")));
            ASSERT_TRUE(app.window("w")->close());
            sync(app);
            EXPECT_FALSE(app.window("w"));
            // A new window of the same label starts afresh: nothing of the old one reaches it.
            ASSERT_TRUE(app.create_window(harness->window("w")));
            harness->wait_until_loaded(app, "w");
            EXPECT_EQ(harness->marks(app, "w"), std::vector<std::string>{});
        });
    EXPECT_EQ(status, 0);
}

TEST_F(Contract, TheFolderPickerNeedsTheDialogPlugin) {
    auto picked = [](std::optional<std::string>) {};
    // No plugins are passed to run, so pick_folder must fail with the dialog plugin message. The
    // callback is never needed.
    int without = run([](App&) -> Result<> { return {}; },
                      [&](App app) {
                          EXPECT_EQ(error_of(app.pick_folder("Pick", picked)),
                                    "the dialog plugin is not part of this application");
                      });
    EXPECT_EQ(without, 0);
}

} // namespace
