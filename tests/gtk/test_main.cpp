#include "support.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace gtk_test {

int run_tests_on_own_display(int argc, char** argv, bool with_window_manager) {
    testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing)
        start_display(with_window_manager);
    return RUN_ALL_TESTS();
}

} // namespace gtk_test
