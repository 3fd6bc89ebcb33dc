#pragma once

// The service behind the HTML tools: previews (a page photographed at one width, with its console)
// and published pages (prepared, stored under a new id for the chat, and measured at the measuring
// widths). Built once by the agent services; copies share one state.
//
// Headless browsers are costly, so every preview and every measuring run holds one of two permits
// from before its browser is launched until it is closed or abandoned; a third waits. Storing a page
// does not wait for a permit. A run is bounded as a whole, launch and close included (20 seconds
// for a preview, 6 for a measurement); when the time passes the run is dropped, which kills its
// browser's process group and deletes its profile. A measurement never fails a publish: a slow or
// failed one publishes the page without heights and logs a warning.
//
// Reading local images and writing the page block on the file system and run on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/html_render/chrome.hpp"
#include "agent/html_render/error.hpp"
#include "agent/html_render/records.hpp"
#include "runtime/sync.hpp"

namespace runtime {
class Runtime;
}

namespace agent::html_render {

inline constexpr std::uint32_t default_preview_width = 768;
inline constexpr std::uint32_t min_preview_width = 240;
inline constexpr std::uint32_t max_preview_width = 1600;
inline constexpr std::uint32_t min_render_height = 80;
inline constexpr std::uint32_t max_render_height = 2000;

struct RendersTimings {
  std::chrono::milliseconds preview_limit = std::chrono::seconds(20);
  std::chrono::milliseconds measure_limit = std::chrono::seconds(6);
  chrome::HeadlessTimings headless;
};

// A preview's answer and its screenshot (PNG in Base64).
struct PreviewShot {
  HtmlPreview preview;
  std::string png;
};

class Renders {
 public:
  // The service over the agent data folder (its "renders" folder holds the stored pages).
  static Renders open(std::filesystem::path folder, runtime::Runtime& runtime, RendersTimings timings = {});

  // Photographs the page at `width` (limited to 240 ... 1,600; 768 when absent) in the given
  // appearance (dark when absent). Images that cannot be read are reported, not refused.
  boost::asio::awaitable<std::expected<PreviewShot, RenderError>> preview(
      std::string page, std::optional<std::int64_t> width, std::optional<Appearance> appearance,
      std::optional<std::filesystem::path> executable) const;

  // Prepares and stores the page for the thread under a new attachment id, then measures it when a
  // browser is at hand. `height` is limited to 80 ... 2,000.
  boost::asio::awaitable<std::expected<HtmlRenderReference, RenderError>> publish(
      std::string thread_id, std::string page, std::string title, std::int64_t height,
      std::optional<std::filesystem::path> executable) const;

  // The prepared page's heights at the measuring widths, narrowest first; nothing when the run
  // failed or took too long (a warning says which).
  boost::asio::awaitable<std::optional<std::vector<MeasuredHeight>>> measure(std::string page,
                                                                             std::filesystem::path executable) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  Renders(std::filesystem::path folder, runtime::Runtime& runtime, RendersTimings timings);

  std::filesystem::path folder_;
  runtime::Runtime* runtime_;
  // Shared by every copy (a handle): at most two headless browsers of this service at once.
  mutable runtime::Semaphore measuring_;
  RendersTimings timings_;
};

// 32 lower-case hexadecimal digits of a random 128-bit number.
std::string new_attachment_id();

}  // namespace agent::html_render
