// The program's install mode, built for tests: the privileged step of the installed program, with the
// update key of the test's release, which it reads from its own tree instead of having it compiled in.
#include "platform/system.hpp"
#include "update/privileged.hpp"

#include <fstream>
#include <sstream>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != roza_mirok::update::install_mode_argument)
        return 2;
    roza_mirok::update::InstallModeSetup setup;
    setup.running_version = "0.1.4";
    setup.layout = platform::system::tree_layout("roza-mirok");
    auto exe = platform::system::executable();
    auto tree = exe ? platform::system::installed_tree(*exe) : std::unexpected(exe.error());
    if (tree) {
        setup.tree = *tree;
        std::ifstream in(*tree / setup.layout.resources / "test-update-key");
        std::stringstream key;
        key << in.rdbuf();
        setup.pubkey = key.str();
    } else {
        setup.tree = std::unexpected(tree.error().message);
    }
    return roza_mirok::update::run_install_mode(setup, STDIN_FILENO);
}
