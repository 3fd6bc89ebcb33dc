// A full-page capture of one page: its own DevTools connection for one "Page.captureScreenshot",
// the answer checked (a bounded, canonical Base64 PNG) before anything is written.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

#include "agent/browser/capture_file.hpp"
#include "agent/browser/views.hpp"
#include "agent/cdp/cdp.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "os/base64.hpp"

namespace agent::browser_view {

namespace json = boost::json;
using boost::asio::awaitable;
using Kind = ViewError::Kind;

namespace {

// This is the eight-byte PNG signature that every accepted picture must begin with.
constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

// The picture's bytes when the text is canonical Base64 of a PNG of at most 8 MiB.
std::optional<std::string> png_bytes(std::string_view text) {
  // The text length is checked before decoding, so an oversized answer is never decoded. A text
  // the decoder refuses, a decoded size over 8 MiB, or a missing signature each give none.
  if (text.size() > max_capture_text) return std::nullopt;
  auto bytes = os::base64_decode_text(text);
  if (!bytes || bytes->size() < png_signature.size() || bytes->size() > max_capture_bytes ||
      !bytes->starts_with(png_signature))
    return std::nullopt;
  return bytes;
}

}  // namespace

awaitable<std::expected<model::BrowserCapture, ViewError>> capture_page(std::uint16_t port, std::string page_id,
                                                                        std::filesystem::path folder) {
  // A bad page id is refused before any connection is attempted.
  if (!valid_page_id(page_id)) co_return std::unexpected(ViewError::of(Kind::page_closed));
  auto connecting = cdp::Cdp::connect("ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/" + page_id);
  auto connected = co_await std::move(connecting);
  // A connection failure keeps the connection's own sentence as the error text, instead of a code.
  if (!connected) co_return std::unexpected(ViewError{Kind::connection, std::move(connected.error().text)});
  const std::shared_ptr<cdp::Cdp> page = std::move(*connected);
  // "captureBeyondViewport" asks for the whole page rather than only the visible part.
  auto capturing = page->call("Page.captureScreenshot", json::object{{"format", "png"}, {"captureBeyondViewport", true}});
  auto answer = co_await std::move(capturing);
  if (!answer) co_return std::unexpected(ViewError{Kind::connection, std::move(answer.error().text)});
  const json::string* data = base::lenient::text_of(*answer, "data");
  // A missing or non-string "data" member counts as a failed capture, not as a connection error.
  if (data == nullptr) co_return std::unexpected(ViewError::of(Kind::capture_failed));
  const auto bytes = png_bytes(*data);
  if (!bytes) co_return std::unexpected(ViewError::of(Kind::capture_failed));
  // A fresh UUID in the file name means each capture writes a new file and never replaces an
  // earlier one.
  const std::filesystem::path file = folder / ("browser-" + base::random_uuid() + ".png");
  if (auto saved = save_capture(file, *bytes); !saved) co_return std::unexpected(std::move(saved.error()));
  // The original Base64 text is returned as received, not re-encoded, and the native path is
  // converted to UTF-8 lossily.
  co_return model::BrowserCapture{.path = base::lossy_utf8(file.native()), .data = std::string(*data)};
}

}  // namespace agent::browser_view
