/*
 * Serves previews and publications of pages written by the agent. Page preparation and storing run
 * on the blocking pool, and value_of rethrows that pool's faults. Each browser run then holds a
 * measuring_ permit inside its own block and runs under a time limit. A preview turns its capture
 * into an HtmlPreview beside the PNG. A publish stores the prepared page under a fresh id and,
 * when given a browser path, asks measure for heights; a failed measurement only leaves them
 * absent.
 */
#include "agent/html_render/renders.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "agent/html_render/bootstrap.hpp"
#include "agent/html_render/capture.hpp"
#include "agent/html_render/prepare.hpp"
#include "agent/html_render/store.hpp"
#include "agent/html_render/theme.hpp"
#include "base/uuid.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"

namespace agent::html_render {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// The count of measuring_, one pool of permits shared by previews and measurements.
constexpr std::size_t measuring_permits = 2;

// A function-local static: the logger is created once on the first call, and the same logger is
// returned each time after.
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = os::logger("agent::html_render");
  return logger;
}

// The width is clamped as a 64-bit value before narrowing, so -5 gives 240 and 10,000 gives 1,600
// instead of wrapping.
std::uint32_t preview_width(std::optional<std::int64_t> width) {
  if (!width) return default_preview_width;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*width, min_preview_width, max_preview_width));
}

// The same clamp for heights: 0 becomes 80 and 5,000 becomes 2,000.
std::uint32_t render_height(std::int64_t height) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(height, min_render_height, max_render_height));
}

// The value of a job on the blocking pool. A job that threw, or a pool that stopped first, fails the
// calling task like any other fault.
template <class T>
T value_of(std::expected<T, runtime::TaskFailed> job) {
  if (!job) throw std::runtime_error(job.error().message());
  return std::move(*job);
}

// The page with its bootstrap and inlined images, and the images that could not be read: a preview
// reports those instead of refusing the page.
std::expected<InlinedPage, RenderError> prepare_for_preview(const std::string& page) {
  return inline_local_images(inject_bootstrap(page));
}

// A prepared page, stored for the chat; the page is answered for measuring.
std::expected<std::string, RenderError> prepare_and_store(const std::string& page, const fs::path& folder,
                                                          const fs::path& file) {
  std::expected<std::string, RenderError> prepared = prepare(page);
  if (!prepared) return prepared;
  // The write's file error is dropped; the caller sees only SaveFailed.
  if (!write_page(folder, file, *prepared)) return std::unexpected(RenderError{.kind = RenderError::Kind::SaveFailed});
  return prepared;
}

}  // namespace

std::string new_attachment_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!base::random_bytes(bytes)) {
    // The kernel refuses randomness only before its pool is ready; an id that is distinct will do.
    std::string id = base::distinct_uuid();
    std::erase(id, '-');
    return id;
  }
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string id;
  id.reserve(2 * bytes.size());
  // Two digits per byte, high nibble first: 0x3c gives "3c", so 16 bytes give 32 characters.
  for (const std::uint8_t byte : bytes) {
    id += digits[byte >> 4];
    id += digits[byte & 0xf];
  }
  return id;
}

Renders::Renders(fs::path folder, runtime::Runtime& runtime, RendersTimings timings)
    : folder_(std::move(folder)), runtime_(&runtime), measuring_(measuring_permits), timings_(timings) {}

Renders Renders::open(fs::path folder, runtime::Runtime& runtime, RendersTimings timings) {
  return Renders(std::move(folder), runtime, timings);
}

awaitable<std::expected<PreviewShot, RenderError>> Renders::preview(std::string page, std::optional<std::int64_t> width,
                                                                    std::optional<Appearance> appearance,
                                                                    std::optional<fs::path> executable) const {
  // A rejected page returns before the pool or a browser is involved.
  if (auto checked = check_page(page); !checked) co_return std::unexpected(std::move(checked.error()));
  const std::uint32_t viewport = preview_width(width);
  // page is captured by reference; it lives in this coroutine's frame, which waits for the job on
  // the next line.
  auto job = runtime_->spawn_blocking([&page] { return prepare_for_preview(page); });
  std::expected<std::expected<InlinedPage, RenderError>, runtime::TaskFailed> done = co_await std::move(job);
  std::expected<InlinedPage, RenderError> prepared = value_of(std::move(done));
  // Preparation errors come before the browser check, so a bad page is reported even when no
  // browser is installed.
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (!executable) co_return std::unexpected(RenderError{.kind = RenderError::Kind::NoBrowser});

  std::optional<std::expected<chrome::Capture, std::string>> captured;
  {
    // The permit lives only in this block, so it is released once the run ends or is abandoned,
    // before the answer is built.
    runtime::Semaphore::Permit permit = co_await measuring_.acquire();
    // Only an explicit light appearance gives the light theme; an absent one means dark.
    const std::string fragment = theme_fragment(appearance != Appearance::light);
    auto run = chrome::capture(std::move(*executable), chrome::page_body(prepared->page), viewport, fragment,
                               timings_.headless);
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::expected<chrome::Capture, std::string>> finished =
        co_await runtime::timeout(std::move(run), timings_.preview_limit);
    // A run that the limit cancelled can still end on its own, with the cancellation as its error.
    if (finished && !*finished && std::chrono::steady_clock::now() - started >= timings_.preview_limit) finished.reset();
    captured = std::move(finished);
  }
  if (!captured) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings_.preview_limit).count();
    co_return std::unexpected(
        RenderError::chrome(fmt::format("the page did not finish loading within {} seconds", seconds)));
  }
  if (!*captured) co_return std::unexpected(RenderError::chrome(std::move(captured->error())));
  chrome::Capture& shot = **captured;
  // The width reported is the clamped viewport, not the width asked for.
  co_return PreviewShot{.preview = HtmlPreview{.width = viewport,
                                               .content_height = shot.content_height,
                                               .captured_height = shot.captured_height,
                                               .console_messages = std::move(shot.console),
                                               .missing_images = std::move(prepared->missing)},
                        .png = std::move(shot.png)};
}

awaitable<std::expected<HtmlRenderReference, RenderError>> Renders::publish(std::string thread_id, std::string page,
                                                                            std::string title, std::int64_t height,
                                                                            std::optional<fs::path> executable) const {
  // A fresh id is drawn on each call, so publishing one page twice stores two files.
  const std::string id = new_attachment_id();
  // thread_folder rewrites the thread id, so a slash in it becomes '_' and cannot add a folder
  // level.
  const fs::path folder = render_dir(folder_, thread_id);
  const fs::path file = folder / (id + ".html");
  auto job = runtime_->spawn_blocking([&] { return prepare_and_store(page, folder, file); });
  std::expected<std::expected<std::string, RenderError>, runtime::TaskFailed> done = co_await std::move(job);
  std::expected<std::string, RenderError> stored = value_of(std::move(done));
  // A failed prepare or save ends the publish before measuring, so measuring only sees a page
  // already on disk.
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  std::optional<std::vector<MeasuredHeight>> heights;
  // Without a browser the heights stay absent, and the "heights" key is left out of the JSON.
  if (executable) {
    std::optional<std::vector<MeasuredHeight>> measured = co_await measure(std::move(*stored), std::move(*executable));
    heights = std::move(measured);
  }
  // The title is cleaned and the height clamped here, independent of what measuring found.
  co_return HtmlRenderReference{
      .attachment_id = id, .title = clean_title(title), .height = render_height(height), .heights = std::move(heights)};
}

awaitable<std::optional<std::vector<MeasuredHeight>>> Renders::measure(std::string page, fs::path executable) const {
  std::optional<std::expected<std::vector<MeasuredHeight>, std::string>> measured;
  {
    runtime::Semaphore::Permit permit = co_await measuring_.acquire();
    // Stored pages are always measured in the dark theme.
    auto run = chrome::measure_heights(std::move(executable), chrome::page_body(page), theme_fragment(true),
                                       timings_.headless);
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::expected<std::vector<MeasuredHeight>, std::string>> finished =
        co_await runtime::timeout(std::move(run), timings_.measure_limit);
    // As in preview, an error seen once measure_limit has passed counts as the time-out; in either
    // case a warning is logged and nothing is returned.
    if (finished && !*finished && std::chrono::steady_clock::now() - started >= timings_.measure_limit) finished.reset();
    measured = std::move(finished);
  }
  if (!measured) {
    log()->warn("html render: measuring took too long; publishing without heights");
    co_return std::nullopt;
  }
  if (!*measured) {
    log()->warn("html render: measuring failed; publishing without heights: {}", measured->error());
    co_return std::nullopt;
  }
  std::vector<MeasuredHeight> pairs = std::move(**measured);
  // Sorted by width whatever order the run answered in, so 1024, 360, 768 become 360, 768, 1024;
  // the sort is stable, so equal widths keep their order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const MeasuredHeight& a, const MeasuredHeight& b) { return a.width < b.width; });
  co_return pairs;
}

}  // namespace agent::html_render
