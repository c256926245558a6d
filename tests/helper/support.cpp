/*
 * Lists the test process's children by scanning /proc for numeric entries whose status gives this
 * process as parent. It also builds a temporary resource folder whose helper/serve.py is a symlink
 * to the checkout's helper.
 */
#include "support.hpp"
#include "support/programs.hpp"

#include <unistd.h>

namespace test_support {

std::vector<ChildProcess> children_of_this_process() {
    std::vector<ChildProcess> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Only all-digit names are process folders; entries such as self are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto pid = static_cast<pid_t>(std::stoi(name));
        if (auto status = mirok_test::process_status(pid); status && status->parent == ::getpid())
            children.push_back({pid, status->state});
    }
    return children;
}

DevelopmentResources::DevelopmentResources() {
    std::filesystem::create_directories(path() / "helper");
    std::filesystem::create_symlink(checkout_helper, path() / "helper" / "serve.py");
}

} // namespace test_support
