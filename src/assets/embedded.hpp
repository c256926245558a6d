// What the build generates from the page folder and the icon: the compressed table and the raw icon.
#pragma once

#include "assets/assets.hpp"

#include <cstdint>
#include <span>

namespace assets::embedded {

// The asset table in strictly ascending key order.
std::span<const Entry> sorted_table();

// The 32 by 32 window icon as 8-bit RGBA, rows top to bottom.
std::span<const std::uint8_t> window_icon_rgba();

} // namespace assets::embedded
