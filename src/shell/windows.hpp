// The two windows: the splash and the main window that shows the helper's pages.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok {

inline constexpr platform::Color background_colour{0x13, 0x26, 0x29, 0xff};

// A window builder with the label and the embedded page; everything else the platform's default.
platform::WindowSettings window_builder(std::string label, std::string page);

// The builder with the title "Marrowkin"; nothing else changes.
platform::WindowSettings set_window_title(platform::WindowSettings builder);

// Small, frameless, always on top, shown at once.
platform::WindowSettings splash_window_settings();

// Hidden until the helper's page has loaded; its navigation filter owns a copy of the handle.
platform::WindowSettings main_window_settings(const platform::App& app);

} // namespace roza_mirok
