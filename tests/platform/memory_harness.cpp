// The contract suite against the in-memory platform: pages are records, loads are fired.
#include "harness.hpp"

#include "platform/testing/testing.hpp"
#include "support/running_app.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace contract {
namespace {

using platform::testing::MemoryBackend;

constexpr std::string_view mark_prefix = "mark:";
constexpr std::string_view other_page = "http://127.0.0.1:9/other";

class MemoryHarness final : public Harness {
  public:
    int run(platform::Builder builder, std::function<void(platform::App)> driver) override {
        {
            std::lock_guard lock(m_lock);
            m_events.clear();
            m_errors.clear();
        }
        platform::testing::Options options;
        options.standard_error = [this](std::string_view line) {
            std::lock_guard lock(m_lock);
            m_errors.emplace_back(line);
        };
        mirok_test::RunningApp running(
            std::move(builder),
            [this](platform::App&, const platform::RunEvent& event) {
                std::lock_guard lock(m_lock);
                m_events.push_back(event.kind);
            },
            std::move(options));
        m_backend = running.shared_backend();
        if (running.ready())
            driver(running.app());
        return running.stop(0);
    }

    std::vector<platform::RunEvent::Kind> events() override {
        std::lock_guard lock(m_lock);
        return m_events;
    }

    std::vector<std::string> error_lines() override {
        std::lock_guard lock(m_lock);
        return m_errors;
    }

    platform::WindowSettings window(const std::string& label, platform::PageLoadHandler also) override {
        platform::WindowSettings s;
        s.label = label;
        s.page = "index.html";
        s.visible = false;
        s.on_page_load = std::move(also);
        std::lock_guard lock(m_lock);
        m_page_start[label] = 0;
        return s;
    }

    // A window of this platform shows its page from its creation; the load is told to the window's
    // handler here, as a real page's would be.
    void wait_until_loaded(const platform::App&, const std::string& label) override {
        (void)m_backend->fire_page_load(label, platform::PageLoadEvent::finished,
                                        "app://localhost/index.html");
    }

    void begin_load(const platform::App&, const std::string& label, Hold hold) override {
        (void)m_backend->fire_page_load(label, platform::PageLoadEvent::started, other_page);
        if (hold == Hold::response)
            return;
        new_page(label);
        (void)m_backend->fire_commit(label, other_page);
        if (hold == Hold::subresource)
            (void)m_backend->fire_parsed(label);
    }

    void end_load(const platform::App&, const std::string& label, End end) override {
        if (end == End::finished)
            finish(label, other_page);
        else
            (void)m_backend->fire_page_load(label, platform::PageLoadEvent::failed, other_page);
    }

    // A script this platform ran from now on would stay on the window's page, and so reach the page
    // the reload brings back: that page starts here.
    void end_page_process(const platform::App&, const std::string& label) override {
        (void)m_backend->fire_page_gone(label);
        new_page(label);
    }

    // This platform only records the reload; the page comes back as a real one's would.
    void wait_until_reloaded(const platform::App&, const std::string& label) override {
        EXPECT_TRUE(m_backend->wait_until([&] {
            auto record = m_backend->window(label);
            return record && record->process_reloads > 0;
        }));
        finish(label, "app://localhost/index.html");
    }

    std::string mark(const std::string& name) override { return std::string(mark_prefix) + name; }

    std::vector<std::string> marks(const platform::App&, const std::string& label) override {
        m_backend->sync();
        std::size_t start;
        {
            std::lock_guard lock(m_lock);
            start = m_page_start[label];
        }
        return marks_from(label, start);
    }

    std::optional<std::vector<std::string>> marks_so_far(const platform::App& app,
                                                         const std::string& label) override {
        return marks(app, label);
    }

    bool has_menu(const platform::App&) override { return m_backend->menu().has_value(); }

  private:
    // The document that takes the window's place starts with the scripts that run from now.
    void new_page(const std::string& label) {
        m_backend->sync();
        auto record = m_backend->window(label);
        std::lock_guard lock(m_lock);
        m_page_start[label] = record ? record->scripts.size() : 0;
        m_committed.insert(label);
    }

    // A finished load brings a new document unless begin_load committed it already.
    void finish(const std::string& label, std::string_view address) {
        bool committed;
        {
            std::lock_guard lock(m_lock);
            committed = m_committed.erase(label) > 0;
        }
        if (!committed) {
            new_page(label);
            std::lock_guard lock(m_lock);
            m_committed.erase(label);
        }
        (void)m_backend->fire_page_load(label, platform::PageLoadEvent::finished, address);
    }

    std::vector<std::string> marks_from(const std::string& label, std::size_t start) {
        std::vector<std::string> found;
        auto record = m_backend->window(label);
        if (!record || !record->open)
            return found;
        for (std::size_t i = start; i < record->scripts.size(); ++i)
            if (record->scripts[i].starts_with(mark_prefix))
                found.push_back(record->scripts[i].substr(mark_prefix.size()));
        return found;
    }

    std::shared_ptr<MemoryBackend> m_backend;
    std::mutex m_lock;
    std::map<std::string, std::size_t> m_page_start;
    std::set<std::string> m_committed; // windows whose held load has shown its document
    std::vector<platform::RunEvent::Kind> m_events;
    std::vector<std::string> m_errors;
};

} // namespace

std::unique_ptr<Harness> make_harness() {
    return std::make_unique<MemoryHarness>();
}

} // namespace contract
