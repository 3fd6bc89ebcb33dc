#pragma once

// The two runs of a headless browser that the HTML tools make: one capture (the page at one width,
// photographed, with its console) and one measuring run (the page's content height at the seven
// measuring widths). Each run launches its own `Headless`, uses it, and closes it whether or not
// the run succeeded; a run that is abandoned (its caller's time-limit) drops the instance, which
// ends the browser and deletes its profile. Failures are the renderer's short texts.
//
// A measuring run opens at most three pages of its one browser at a time, on one strand; every
// width is measured even after one failed, and the first failure to finish is the run's.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/html_render/chrome.hpp"
#include "agent/html_render/records.hpp"

namespace agent::html_render::chrome {

// The viewport widths of a measuring run, in the order their pages are opened.
inline constexpr std::array<std::uint32_t, 7> measuring_widths{300, 360, 420, 480, 560, 640, 768};
inline constexpr std::size_t measuring_pages_at_once = 3;
// The tallest screenshot a capture takes, whatever the page's height.
inline constexpr std::uint32_t max_captured_height = 4000;

struct Capture {
  std::string png;  // Base64
  std::uint32_t content_height = 0;
  // 1 for an empty page (a screenshot needs a pixel), else the content height up to 4,000.
  std::uint32_t captured_height = 0;
  std::vector<ConsoleMessage> console;
};

std::uint32_t captured_height(std::uint32_t content_height);

// Launches a browser, loads the page at `width` with `fragment` after its address, photographs its
// captured height and reads its console, then closes the browser.
boost::asio::awaitable<std::expected<Capture, std::string>> capture(std::filesystem::path executable, PageBody body,
                                                                    std::uint32_t width, std::string fragment,
                                                                    HeadlessTimings timings = {});

// Launches a browser and measures the page at every measuring width: the pairs in the order the
// pages finished, or the first failure in that order.
boost::asio::awaitable<std::expected<std::vector<MeasuredHeight>, std::string>> measure_heights(
    std::filesystem::path executable, PageBody body, std::string fragment, HeadlessTimings timings = {});

}  // namespace agent::html_render::chrome
