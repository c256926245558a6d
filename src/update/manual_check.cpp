#include "update/manual_check.hpp"

#include "update/check.hpp"

#include <string>
#include <system_error>
#include <thread>

namespace roza_mirok::update {

void start_manual_check(const platform::App& app) {
    // A thread that cannot be started ends the application; the exception must not cross the
    // platform's C callbacks on its way out.
    try {
        std::thread(run_manual_check, app).detach();
    } catch (const std::system_error& error) {
        platform::fatal(std::string("cannot start a thread: ") + error.what());
    }
}

void run_manual_check(platform::App app) {
    run_update_check(app, CheckKind::manual);
}

} // namespace roza_mirok::update
