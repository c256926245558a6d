#include "support.hpp"

// Runs the GTK test suite through the shared gtk_test runner on its own display.
int main(int argc, char** argv) {
    return gtk_test::run_tests_on_own_display(argc, argv, true);
}
