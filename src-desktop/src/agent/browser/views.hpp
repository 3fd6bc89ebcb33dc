#pragma once

// Watching the pages of an agent browser: its page list, whether a page's local server still
// answers, live views of one page each (a screencast whose newest JPEG picture the window reads
// again and again) and full-page PNG captures into a chat's artifacts.
//
// `BrowserViews` is a shared handle (copies share one registry) over views keyed by a random
// UUID. Each view belongs to one chat thread, which alone may read or close it, and has one
// streaming task on the runtime; at most four views exist at once, a thread has at most one, and
// a view nobody read for 15 seconds is dropped at the next open and ends its own stream. The
// registry's lock is held for a whole open, read, close or pruning and never across a wait; a
// view's last-read time and frame each have a lock of their own, held for one copy or update. A
// task never takes the registry's lock: the registry reaches it only through the view's stop
// signal, which dropping the view sets, and a stop ends the task at its next wait. A task's frame
// goes "connecting" → "live" (first picture) → "disconnected" (its end, whatever the reason); a
// disconnected view stays until it is dropped and is never restarted.
//
// Failures are lower-case codes the window words itself ("browser_page_closed", ...), or the
// connection's own sentence where a capture could not reach the page.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/browser.hpp"
#include "base/clock.hpp"

namespace runtime {
class Runtime;
}

namespace agent::browser_view {

struct ViewError {
  enum class Kind : std::uint8_t {
    page_closed,       // "browser_page_closed": no such page (or an id no page can have)
    view_unavailable,  // "browser_view_unavailable": the page list or a new view cannot be had
    view_closed,       // "browser_view_closed": no such view of this thread
    capture_failed,    // "browser_capture_failed": the picture is unusable or was not saved
    connection,        // the DevTools connection's own sentence
  };
  Kind kind;
  std::string text;  // the code, or the connection's sentence

  static ViewError of(Kind kind);
  const std::string& message() const { return text; }
  bool operator==(const ViewError&) const = default;
};

inline constexpr std::size_t max_pages = 64;
inline constexpr std::size_t max_page_id_bytes = 128;
inline constexpr std::size_t max_title_chars = 512;
inline constexpr std::size_t max_url_chars = 2048;
inline constexpr std::size_t max_views = 4;
inline constexpr std::size_t max_frame_bytes = 2'097'152;
inline constexpr std::size_t max_capture_text = 11'184'814;  // Base64 of 8 MiB
inline constexpr std::size_t max_capture_bytes = 8 * 1024 * 1024;

// 1 to 128 bytes, each an ASCII letter, digit or "-": the only ids put into a DevTools path.
bool valid_page_id(std::string_view id);

// The web pages (type "page", an http or https address) of a "/json/list" answer: the first 64 in
// list order, their addresses without user name and password, then sorted by id byte-wise.
std::vector<model::BrowserPage> parse_pages(const boost::json::value& list);

// A socket address on this machine: an IPv4 or IPv6 address in text and a port.
struct LocalAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const LocalAddress&) const = default;
};
// The loopback addresses that serve `url` when it names this machine (127.x.y.z, 0.0.0.0, ::, ::1,
// "localhost" and its subdomains; no name is resolved); empty for any other host or no URL.
std::vector<LocalAddress> local_server(std::string_view url);

// The pages of the browser debugging on `port`; "browser_view_unavailable" when the list cannot be
// had within 3 seconds (no answer, an error status, no JSON).
boost::asio::awaitable<std::expected<std::vector<model::BrowserPage>, ViewError>> pages(runtime::Runtime& runtime,
                                                                                       std::uint16_t port);
// Whether any of the addresses accepts a TCP connection, tried one after another, each for at most
// `patience`. The connection made is closed at once.
boost::asio::awaitable<bool> accepts_connections(std::vector<LocalAddress> addresses,
                                                 std::chrono::milliseconds patience);

// A full-page PNG of the page, saved as a new "browser-<uuid>.png" (0600) in `folder`: the file's
// path and the picture's Base64 exactly as the browser sent it. The page id is checked before any
// connection is made.
boost::asio::awaitable<std::expected<model::BrowserCapture, ViewError>> capture_page(std::uint16_t port,
                                                                                    std::string page_id,
                                                                                    std::filesystem::path folder);

struct ViewTimings {
  std::chrono::milliseconds connect_limit{5'000};  // opening the page's connection
  std::chrono::milliseconds ack_delay{125};        // before each picture is acknowledged
  std::chrono::milliseconds tick{1'000};           // how often the stream asks whether anyone reads
  std::chrono::milliseconds stop_limit{2'000};     // "Page.stopScreencast" at the end
  std::chrono::milliseconds idle{15'000};          // unread this long: the view is over
};

class BrowserViews {
 public:
  // The clock decides idleness and must outlive every view's task.
  explicit BrowserViews(runtime::Runtime& runtime, const base::Clock& clock = base::SystemClock::instance(),
                        ViewTimings timings = {});

  // Prunes idle views and the thread's own view, then starts a view of the page of the browser on
  // `port` (the larger picture when `expanded`) and answers its id; "browser_page_closed" for an
  // id no page can have, "browser_view_unavailable" when four other views remain.
  std::expected<std::string, ViewError> open(std::string thread_id, std::uint16_t port, std::string page_id,
                                             bool expanded) const;
  // The view's frame, with its picture only when its sequence is not `after`; the read counts as
  // one. "browser_view_closed" for a view that is not there or another thread's (whose read time
  // stays as it was).
  std::expected<model::BrowserViewFrame, ViewError> read(std::string_view thread_id, std::string_view view_id,
                                                         std::uint64_t after) const;
  // Drops the view when it is the thread's; anything else is left alone.
  void close(std::string_view thread_id, std::string_view view_id) const;
  // Drops every view of the thread (its browser stopped).
  void close_thread(std::string_view thread_id) const;
  // Drops every view (the agent browser stopped, or the application quits).
  void close_all() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent::browser_view
