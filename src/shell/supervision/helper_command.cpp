/*
 * Decides how the helper runs: helper_command picks the installed binary or python3 with the
 * development script, both given "--desktop --port 0". helper_environment adds the home, the
 * secret and the login shell's PATH and JAVA_HOME to an inherited environment.
 */
#include "shell/supervision/helper_command.hpp"

#include "os/process.hpp"
#include "shell/supervision/text.hpp"

#include <sys/stat.h>

namespace roza_mirok {

std::filesystem::path development_helper_script(const std::filesystem::path& resource_dir) {
    auto script = resource_dir / "helper" / "serve.py";
    std::error_code ec;
    auto resolved = std::filesystem::canonical(script, ec);
    // A script that cannot be resolved is named as it is; python3 then says what is wrong with it.
    return ec ? script : resolved;
}

std::expected<HelperCommand, std::string>
helper_command(const platform::Result<std::filesystem::path>& resource_dir,
               std::optional<std::string_view> mirok_helper) {
    if (!resource_dir)
        return std::unexpected(resource_dir.error().message);
    std::vector<std::string> tail = {"--desktop", "--port", "0"};
    // Only the exact value "python" skips the binary; an unset variable or any other value tries
    // it first.
    if (mirok_helper != std::optional<std::string_view>("python")) {
        auto candidate = *resource_dir / "helper" / "mirok-helper";
        struct stat st;
        // A missing file, a folder or a failed stat falls through to python3.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Gives, for example, "mirok-helper serve --desktop --port 0".
            tail.insert(tail.begin(), "serve");
            return HelperCommand{candidate.native(), std::move(tail)};
        }
    }
    // The script path comes first, so python3 runs "serve.py --desktop --port 0".
    tail.insert(tail.begin(), development_helper_script(*resource_dir).native());
    return HelperCommand{"python3", std::move(tail)};
}

std::vector<std::string> helper_environment(std::vector<std::string> env, const std::filesystem::path& home,
                                            std::string_view secret, const ShellEnv& login) {
    std::string own_path = os::find_env(env, "PATH").value_or("");
    // A PATH that is not valid UTF-8 is not passed on.
    if (!is_valid_utf8(own_path))
        own_path.clear();
    os::set_env(env, "MIROK_HOME", home.native());
    os::set_env(env, "MIROK_DESKTOP_SECRET", secret);
    // The login shell's entries come first; with no own PATH the value ends in ":", as in
    // "/opt/bin:".
    os::set_env(env, "PATH", login.path ? *login.path + ":" + own_path : own_path);
    if (login.java_home)
        os::set_env(env, "JAVA_HOME", *login.java_home);
    return env;
}

} // namespace roza_mirok
