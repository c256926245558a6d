// The default window icon compiled into the program.
#include "assets/assets.hpp"

#include <gtest/gtest.h>

namespace {

std::uint8_t alpha_at(std::span<const std::uint8_t> rgba, int x, int y) {
    return rgba[static_cast<std::size_t>((y * assets::default_window_icon_size + x) * 4 + 3)];
}

TEST(DefaultWindowIcon, ThirtyTwoSquareRgbaWithTransparentCornersAndOpaqueCentre) {
    const auto icon = assets::default_window_icon();
    ASSERT_EQ(icon.size(), 4'096u);
    // Referred to, not copied: every call gives the same bytes.
    EXPECT_EQ(icon.data(), assets::default_window_icon().data());

    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
        EXPECT_EQ(alpha_at(icon, x, y), 0) << x << "," << y;
    for (int y = 12; y < 20; ++y) {
        for (int x = 12; x < 20; ++x)
            EXPECT_EQ(alpha_at(icon, x, y), 255) << x << "," << y;
    }
    // The tile is dark teal: at its top left, inside the rounded corner, green and blue outweigh red.
    const auto* px = &icon[(6 * 32 + 6) * 4];
    EXPECT_EQ(px[3], 255);
    EXPECT_LT(px[0], px[1]);
    EXPECT_LT(px[0], px[2]);
    EXPECT_LT(px[1], 100);
}

} // namespace
