#include "shell/supervision/helper_command.hpp"

#include "os/process.hpp"
#include "shell/supervision/text.hpp"

#include <sys/stat.h>

namespace roza_mirok {

std::string_view development_helper_script() {
    return MIROK_DEVELOPMENT_HELPER;
}

HelperCommand helper_command(const platform::Result<std::filesystem::path>& resource_dir,
                             std::optional<std::string_view> mirok_helper) {
    std::vector<std::string> tail = {"--desktop", "--port", "0"};
    if (resource_dir && mirok_helper != std::optional<std::string_view>("python")) {
        auto candidate = *resource_dir / "helper" / "mirok-helper";
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            tail.insert(tail.begin(), "serve");
            return {candidate.native(), std::move(tail)};
        }
    }
    tail.insert(tail.begin(), std::string(development_helper_script()));
    return {"python3", std::move(tail)};
}

std::vector<std::string> helper_environment(std::vector<std::string> env, const std::filesystem::path& home,
                                            std::string_view secret, const ShellEnv& login) {
    std::string own_path = os::find_env(env, "PATH").value_or("");
    if (!is_valid_utf8(own_path))
        own_path.clear();
    os::set_env(env, "MIROK_HOME", home.native());
    os::set_env(env, "MIROK_DESKTOP_SECRET", secret);
    os::set_env(env, "PATH", login.path ? *login.path + ":" + own_path : own_path);
    if (login.java_home)
        os::set_env(env, "JAVA_HOME", *login.java_home);
    return env;
}

} // namespace roza_mirok
