// The running program on Linux: its executable, the system's names, and the installed tree laid out
// as `cmake --install` makes it (bin/<package>, share/<package>/, lib/<package>/).
#include "platform/system.hpp"

#include <cctype>
#include <sys/utsname.h>

namespace platform::system {

namespace fs = std::filesystem;

// Reports facts about the running program on Linux: its executable from the /proc/self/exe link,
// the lowercased system name and machine from uname, the tree above its bin folder, and the
// package's paths within that tree.
Result<fs::path> executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail("the running program's file is unknown: " + ec.message());
    return exe;
}

Names names() {
    Names out;
    utsname names{};
    if (uname(&names) != 0)
        return Names{"linux", ""};
    for (const char* c = names.sysname; *c; ++c)
        out.os += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    out.arch = names.machine;
    return out;
}

Result<fs::path> installed_tree(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin" || bin.parent_path() == bin)
        return fail("the running program " + executable.string() +
                    " is not in an installed application tree");
    // For example, /opt/app/bin/roza-mirok gives /opt/app.
    return bin.parent_path();
}

TreeLayout tree_layout(std::string_view package_name) {
    // For package "roza-mirok", the record becomes "share/roza-mirok/install-record".
    const std::string resources = "share/" + std::string(package_name);
    return {"bin/" + std::string(package_name), resources, "lib/" + std::string(package_name),
            resources + "/install-record"};
}

} // namespace platform::system
