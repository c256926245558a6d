// What the seam's contract suite needs of a backend besides the seam itself: running an application,
// pages whose loads it can hold and end, and a way to read what scripts did to the page.
#pragma once

#include "platform/app.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace contract {

class Harness {
  public:
    virtual ~Harness() = default;

    // Builds an application with the set-up hook and runs it on a main thread; the driver runs on
    // another thread once the application is ready, and the application exits with 0 when it
    // returns, unless it exited before. Returns the exit status.
    virtual int run(platform::Builder builder, std::function<void(platform::App)> driver) = 0;
    // The kinds of the run events the last run delivered, in order.
    virtual std::vector<platform::RunEvent::Kind> events() = 0;
    // The lines the last run wrote to standard error, without their line feeds. They may include
    // the toolkit's own.
    virtual std::vector<std::string> error_lines() = 0;

    // Settings of a hidden window with an embedded page whose loads the harness follows; the
    // handler, when given, hears of every load before the harness lets the test go on.
    virtual platform::WindowSettings window(const std::string& label,
                                            platform::PageLoadHandler also = {}) = 0;
    // Returns once the window's first page has finished loading.
    virtual void wait_until_loaded(const platform::App& app, const std::string& label) = 0;
    // Where a load that begin_load starts stops until end_load: before its document replaces the
    // one the window shows; with its document shown but not parsed (a script it needs does not
    // come); or with its document parsed but the load not finished (an image does not come).
    enum class Hold { response, parsing, subresource };
    // Starts a load of another page in the window and returns once it has got as far as it will.
    virtual void begin_load(const platform::App& app, const std::string& label, Hold hold) = 0;
    // Ends the load begin_load started; a failed one can only be one held before its response.
    enum class End { finished, failed };
    virtual void end_load(const platform::App& app, const std::string& label, End end) = 0;
    // Ends the process that runs the window's page, as a crash does, and returns once the window
    // knows.
    virtual void end_page_process(const platform::App& app, const std::string& label) = 0;
    // Returns once the window has loaded its first page again after its process ended.
    virtual void wait_until_reloaded(const platform::App& app, const std::string& label) = 0;

    // A script that leaves the mark on the page it runs in.
    virtual std::string mark(const std::string& name) = 0;
    // The marks on the page the window shows, in the order they were left, read once the page
    // has loaded.
    virtual std::vector<std::string> marks(const platform::App& app, const std::string& label) = 0;
    // The marks on the document the window shows now, read past the platform's delivery of
    // scripts, so also while that document is not parsed or another page is being fetched; nothing
    // when the harness cannot read them so.
    virtual std::optional<std::vector<std::string>> marks_so_far(const platform::App& app,
                                                                 const std::string& label) = 0;

    // Whether the platform has a menu bar installed; asked on the driver's thread.
    virtual bool has_menu(const platform::App& app) = 0;
};

// The backend the suite runs against; each test program links one.
std::unique_ptr<Harness> make_harness();

} // namespace contract
