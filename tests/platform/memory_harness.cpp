// The contract suite against the in-memory platform: pages are records, loads are fired.
#include "harness.hpp"

#include "platform/testing/testing.hpp"

#include <map>
#include <thread>

namespace contract {
namespace {

using platform::testing::MemoryBackend;

constexpr std::string_view mark_prefix = "mark:";
constexpr std::string_view other_page = "http://127.0.0.1:9/other";

class MemoryHarness final : public Harness {
  public:
    int run(platform::Builder builder, std::function<void(platform::App)> driver) override {
        auto runner = platform::testing::build(std::move(builder), platform::Context{});
        if (!runner)
            return -1;
        m_backend = (*runner)->backend();
        int status = -1;
        std::thread main([&status, r = std::move(*runner)] { status = r->run({}); });
        if (m_backend->wait_until_ready())
            driver(platform::App(m_backend));
        m_backend->exit(0);
        main.join();
        return status;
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

    void begin_load(const platform::App&, const std::string& label) override {
        (void)m_backend->fire_page_load(label, platform::PageLoadEvent::started, other_page);
    }

    void end_load(const platform::App&, const std::string& label, End end) override {
        if (end == End::finished)
            finish(label, other_page);
        else
            (void)m_backend->fire_page_load(label, platform::PageLoadEvent::failed, other_page);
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

    std::optional<std::vector<std::string>> marks_so_far(const platform::App&,
                                                         const std::string& label) override {
        m_backend->sync();
        return marks_from(label, 0);
    }

    bool has_menu(const platform::App&) override { return m_backend->menu().has_value(); }

  private:
    // The page a finished load brings starts with the scripts that run once it has loaded.
    void finish(const std::string& label, std::string_view address) {
        m_backend->sync();
        auto record = m_backend->window(label);
        {
            std::lock_guard lock(m_lock);
            m_page_start[label] = record ? record->scripts.size() : 0;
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
};

} // namespace

std::unique_ptr<Harness> make_harness() {
    return std::make_unique<MemoryHarness>();
}

} // namespace contract
