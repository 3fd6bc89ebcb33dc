#pragma once

// The chat threads' own agent browsers: each thread whose sessions use the browser tools gets a
// browser of its own (`Browser::for_thread`), tied to the worktree it was made for, at most
// `limit` at once. A shared handle: copies share one registry.
//
// Locks: the registry lock (async) is held for the whole of `ensure`, `stop` and `stop_all`, so a
// stop never races an ensure of the same or another thread; inside it each browser takes the
// shared start lock. The map's mutex is held for lookups, inserts and removals only, never across
// a wait. The stopping flag, set once at shut-down, makes every later `ensure` fail and stops a
// browser that an `ensure` started meanwhile.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/browser/browser.hpp"

namespace agent::thread_browsers {

inline constexpr std::size_t limit = 6;
inline constexpr std::string_view closing_text = "The app is closing.";
inline constexpr std::string_view other_worktree_text = "The chat browser belongs to a different worktree.";

class ThreadBrowsers {
 public:
  // Thread browsers are made from `app`, the application's browser (sharing its start lock).
  explicit ThreadBrowsers(browser::Browser app);

  // Prunes the entries whose browser is gone, finds or makes the thread's entry and starts its
  // browser: the browser tools' declaration, or why not.
  boost::asio::awaitable<std::expected<browser::McpServerSpec, browser::BrowserError>> ensure(
      std::string thread_id, std::filesystem::path worktree) const;
  std::optional<browser::Browser> get(std::string_view thread_id) const;
  // The threads whose browser belongs to the worktree (paths compared component by component).
  std::vector<std::string> threads_in(const std::filesystem::path& worktree) const;
  // The port of the first thread browser that answers.
  boost::asio::awaitable<std::optional<std::uint16_t>> any_port() const;
  // Removes the thread's entry and stops its browser.
  boost::asio::awaitable<void> stop(std::string thread_id) const;
  // Removes every entry and stops each browser, one after another.
  boost::asio::awaitable<void> stop_all() const;
  // At shut-down: sets the stopping flag and sends each browser SIGTERM; entries stay.
  void stop_blocking() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent::thread_browsers
