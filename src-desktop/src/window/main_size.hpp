#pragma once

// The first size of the main window, as a plain function of what it depends on.

#include <optional>
#include <string_view>

#include "shell/window.hpp"

namespace window {

using shell::LogicalSize;

// Used when a size was saved for the main window (the window-state feature then restores it) and
// when no display is known.
inline constexpr LogicalSize main_default_size{1280, 820};
inline constexpr LogicalSize main_min_size{960, 640};
inline constexpr LogicalSize main_max_first_size{1680, 1050};

// `window_state`: the text of the window-state file, or nothing when it could not be read (no
// configuration folder, no file). `display`: the primary display's size in logical points (its
// physical size divided by its scale factor), or nothing when it is not known.
//
// A file that reads as a JSON object with the key "main" gives main_default_size. Otherwise 90% of
// the display in each dimension, clamped to main_min_size..main_max_first_size and then to the
// display itself; without a display, main_default_size.
LogicalSize main_window_size(std::optional<std::string_view> window_state, std::optional<LogicalSize> display);

}  // namespace window
