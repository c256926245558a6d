#include "support.hpp"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
    // Every test process gets an X server and a window manager of its own, so that parallel
    // tests never see each other's windows in a screenshot.
    if (!listing)
        gtk_test::start_display(true);
    return RUN_ALL_TESTS();
}
