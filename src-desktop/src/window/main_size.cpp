/*
 * Picks the main window's first size. A saved entry or an unknown display gives the default;
 * otherwise 90% of the display is used, bounded on both sides.
 */
#include "window/main_size.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>

namespace window {

namespace {

bool has_saved_main(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) return false;
  const auto* object = parsed.if_object();
  return object != nullptr && object->contains("main");
}

}  // namespace

LogicalSize main_window_size(std::optional<std::string_view> window_state, std::optional<LogicalSize> display) {
  if (window_state && has_saved_main(*window_state)) return main_default_size;
  if (!display) return main_default_size;
  const double width = std::clamp(display->width * 0.9, main_min_size.width, main_max_first_size.width);
  const double height = std::clamp(display->height * 0.9, main_min_size.height, main_max_first_size.height);
  // For example, a 1024 x 600 display gives 921.6 raised to 960 and 540 raised to 640. The last
  // step cuts the height to 600, so the result is 960 x 600.
  return {std::min(width, display->width), std::min(height, display->height)};
}

}  // namespace window
