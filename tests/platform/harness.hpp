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

    // Settings of a hidden window with an embedded page whose loads the harness follows; the
    // handler, when given, hears of every load before the harness lets the test go on.
    virtual platform::WindowSettings window(const std::string& label,
                                            platform::PageLoadHandler also = {}) = 0;
    // Returns once the window's first page has finished loading.
    virtual void wait_until_loaded(const platform::App& app, const std::string& label) = 0;
    // Starts a load of another page in the window and returns once it has started; it does not
    // end until end_load.
    virtual void begin_load(const platform::App& app, const std::string& label) = 0;
    enum class End { finished, failed };
    virtual void end_load(const platform::App& app, const std::string& label, End end) = 0;

    // A script that leaves the mark on the page it runs in.
    virtual std::string mark(const std::string& name) = 0;
    // The marks on the page the window shows, in the order they were left, read once the page
    // has loaded.
    virtual std::vector<std::string> marks(const platform::App& app, const std::string& label) = 0;
    // The marks left so far, wherever they were left, when the backend can tell without the page.
    virtual std::optional<std::vector<std::string>> marks_so_far(const platform::App& app,
                                                                 const std::string& label) = 0;

    // Whether the platform has a menu bar installed; asked on the driver's thread.
    virtual bool has_menu(const platform::App& app) = 0;
};

// The backend the suite runs against; each test program links one.
std::unique_ptr<Harness> make_harness();

} // namespace contract
