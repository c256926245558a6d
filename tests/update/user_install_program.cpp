// The unprivileged program's install of a tree, run as whichever user starts it, for the tests of
// the trees an update cannot replace: prints why the install was refused.
#include "platform/system.hpp"
#include "update/tree.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    roza_mirok::update::InstallSetup setup;
    setup.tree = std::filesystem::path(argv[1]);
    setup.layout = platform::system::tree_layout("roza-mirok");
    setup.program = std::filesystem::path(argv[1]) / setup.layout.executable;
    setup.elevator = "false";
    auto installed = roza_mirok::update::install_package({"0.2.0", "", {}}, setup);
    if (installed)
        return 0;
    std::printf("%s\n", installed.error().c_str());
    return 1;
}
