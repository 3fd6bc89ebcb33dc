#pragma once

// The confined headless browser that lays out and photographs an agent's HTML page.
//
// Each run launches its own instance: a fresh temporary profile, every connection through the
// instance's own loopback SOCKS5 proxy (public addresses only), and one browser-wide DevTools
// connection. The page is never written where the browser could open it: the browser asks for a
// fixed address on a pseudo host under ".localhost", the request is paused by interception and
// answered from memory. An event task hands every DevTools event to `handle_event`, which serves
// those requests, refuses everything else on the pseudo host and collects the page's console.
//
// Pages: a table from DevTools session id to `PageState`, shared by the event task and the page
// operations; its lock is held only for in-memory work and for posts, which never wait.
//
// Ending: dropping a `Headless` (a run's time-limit) kills the browser's process group while its
// leader is still unreaped, so the signal never reaches a process that took over a reused id, then
// stops the proxy and deletes the profile; `close` first asks the browser to close and gives it two
// seconds. Failures are short lower-case texts without a full stop, which the caller wraps.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/locked.hpp"
#include "runtime/sync.hpp"

namespace agent::cdp {
class Cdp;
}

namespace agent::html_render::chrome {

// The pseudo host the page is served from; nothing listens there.
inline constexpr std::string_view page_host = "page.vantrel.localhost";
inline constexpr std::string_view page_url = "http://page.vantrel.localhost/page.html";
inline constexpr std::string_view icon_url = "http://page.vantrel.localhost/favicon.ico";
inline constexpr std::string_view page_origin = "http://page.vantrel.localhost/";

inline constexpr std::size_t console_limit = 20;
inline constexpr std::size_t console_text_limit = 500;

struct ConsoleMessage {
  std::string level;  // "log", "info", "warning" or "error"
  std::string text;

  friend bool operator==(const ConsoleMessage&, const ConsoleMessage&) = default;
};

// The page's HTML in Base64, shared by every interception that serves it.
using PageBody = std::shared_ptr<const std::string>;

struct PageState {
  // Fired at the page's first load event after `load` armed it.
  std::optional<runtime::Oneshot<bool>::Sender> load_signal;
  std::string main_frame;  // the page's target id
  std::vector<ConsoleMessage> console;
  PageBody body;  // none until `load`
  std::uint64_t omitted = 0;
};

using Pages = runtime::Locked<std::unordered_map<std::string, PageState>>;

// The browser's command line after its executable: exactly these 19 arguments.
std::vector<std::string> launch_args(const std::filesystem::path& profile, std::uint16_t proxy_port);

// The browser-wide WebSocket address from the text of its "DevToolsActivePort" file; none while the
// file is incomplete or when it holds anything else.
std::optional<std::string> socket_url(std::string_view port_file);

// The page in standard Base64 with padding.
PageBody page_body(std::string_view page);

// Handles one event of the headless browser: a page's load, its paused requests, its console.
// Answers go out with `Cdp::post`, without waiting; malformed events are ignored.
void handle_event(cdp::Cdp& cdp, Pages& pages, const boost::json::value& event);

// The text of one console argument (a DevTools remote object).
std::string remote_object_text(const boost::json::value& argument);

// A page's console: its kept messages, then a warning naming how many were left out, if any.
std::vector<ConsoleMessage> console_of(Pages& pages, const std::string& session_id);

struct HeadlessPage {
  std::string session_id;
  std::string target_id;
  std::uint32_t width = 0;
};

struct HeadlessTimings {
  std::chrono::milliseconds port_file_deadline = std::chrono::seconds(10);
  std::chrono::milliseconds port_file_poll = std::chrono::milliseconds(100);
  std::chrono::milliseconds close_call = std::chrono::seconds(2);
  std::chrono::milliseconds close_exit = std::chrono::seconds(2);
};

class Headless {
 public:
  // Starts the proxy and the browser and opens the DevTools connection; nothing is left running
  // or on disk when it fails.
  static boost::asio::awaitable<std::expected<Headless, std::string>> launch(std::filesystem::path executable,
                                                                            HeadlessTimings timings = {});

  // A new page of that viewport width, with interception and its console domains on.
  boost::asio::awaitable<std::expected<HeadlessPage, std::string>> open_page(std::uint32_t width);
  // Serves `body` at the page address (followed by `fragment`), waits for its load, its fonts and
  // two frames, and answers its content height in CSS pixels.
  boost::asio::awaitable<std::expected<std::uint32_t, std::string>> load(const HeadlessPage& page, PageBody body,
                                                                         std::string fragment);
  // A PNG of the page's top `height` pixels at its width, in Base64.
  boost::asio::awaitable<std::expected<std::string, std::string>> screenshot(const HeadlessPage& page,
                                                                             std::uint32_t height);
  boost::asio::awaitable<void> close_page(const HeadlessPage& page);
  // A command on the page's session: its result, or "{method} failed: {error}".
  boost::asio::awaitable<std::expected<boost::json::value, std::string>> call(const HeadlessPage& page,
                                                                              std::string method,
                                                                              boost::json::value params);
  std::vector<ConsoleMessage> console(const HeadlessPage& page) const;

  // Asks the browser to close, then ends it, its proxy and its profile. Never fails.
  static boost::asio::awaitable<void> close(Headless headless);

  // The profile folder, for checks that it is gone.
  const std::filesystem::path& profile() const;

  struct State;
  explicit Headless(std::unique_ptr<State> state);
  Headless(Headless&&) noexcept;
  Headless& operator=(Headless&&) noexcept;
  ~Headless();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace agent::html_render::chrome
