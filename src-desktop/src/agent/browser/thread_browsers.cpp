/*
 * Keeps one agent browser per chat thread, each bound to the worktree it was first asked for and
 * capped at `limit` entries, all made from the application browser through `for_thread`. `ensure`,
 * `stop` and `stop_all` take `registry_lock`, so they run one at a time, while `entries` has its
 * own plain mutex that is never held across an await; this lets `get` and `threads_in` read the
 * map without waiting. `stop_blocking` sets `stopping`, which makes `ensure` refuse new work and
 * stop a browser it has just started.
 */
#include "agent/browser/thread_browsers.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "runtime/sync.hpp"

namespace agent::thread_browsers {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using browser::Browser;
using browser::BrowserError;

namespace {

struct Entry {
  fs::path worktree;
  Browser browser;
};

std::unexpected<BrowserError> failure(std::string_view text) { return std::unexpected(BrowserError{std::string(text)}); }

// Equal component by component: "." components and trailing separators do not count.
bool same_worktree(const fs::path& a, const fs::path& b) {
  // Keeps the components that count: "/a/b/" and "/a/./b" both give "/", "a", "b". A ".."
  // component is kept, not resolved.
  auto parts = [](const fs::path& path) {
    std::vector<fs::path> kept;
    for (const auto& part : path)
      if (!part.empty() && part != ".") kept.push_back(part);
    return kept;
  };
  return parts(a) == parts(b);
}

}  // namespace

struct ThreadBrowsers::State {
  explicit State(Browser app) : app(std::move(app)) {}
  Browser app;
  runtime::AsyncMutex registry_lock;
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards `entries`
  std::map<std::string, Entry, std::less<>> entries;

  // Copies the handles under the lock, so callers can await on them after it is released.
  std::vector<std::pair<std::string, Browser>> snapshot() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, Browser>> out;
    for (const auto& [id, entry] : entries) out.emplace_back(id, entry.browser);
    return out;
  }

  std::optional<Browser> take(std::string_view thread_id) {
    std::lock_guard lock(mutex);
    auto it = entries.find(thread_id);
    if (it == entries.end()) return std::nullopt;
    Browser taken = std::move(it->second.browser);
    entries.erase(it);
    return taken;
  }

  // Drops the entries whose browser has no record or no longer answers; their processes are not
  // signalled.
  awaitable<void> prune() {
    for (auto& [id, browser] : snapshot()) {
      const auto port = browser.port();
      bool answers = false;
      if (port) answers = co_await browser.alive(*port);
      if (answers) continue;
      std::lock_guard lock(mutex);
      // Looked up again by id, because a concurrent `get` does not block and the map may have
      // changed during the await.
      if (auto it = entries.find(id); it != entries.end()) entries.erase(it);
    }
  }

  std::expected<Browser, BrowserError> entry_for(const std::string& thread_id, const fs::path& worktree) {
    std::lock_guard lock(mutex);
    if (auto it = entries.find(thread_id); it != entries.end()) {
      // A thread keeps the worktree it was first given; asking for it with another worktree fails
      // rather than moving its browser.
      if (!same_worktree(it->second.worktree, worktree)) return failure(other_worktree_text);
      return it->second.browser;
    }
    // Counted after `prune`, so only browsers that still answer take up the `limit` places.
    if (entries.size() >= limit)
      return failure(fmt::format("All {} chat browsers are in use. Stop an unused chat session or stop the browsers "
                                 "in Settings, then restart this session.",
                                 limit));
    Browser made = app.for_thread(thread_id);
    entries.emplace(thread_id, Entry{worktree, made});
    return made;
  }
};

ThreadBrowsers::ThreadBrowsers(Browser app) : state_(std::make_shared<State>(std::move(app))) {}

awaitable<std::expected<browser::McpServerSpec, BrowserError>> ThreadBrowsers::ensure(std::string thread_id,
                                                                                       fs::path worktree) const {
  auto guard = co_await state_->registry_lock.lock();
  if (state_->stopping) co_return failure(closing_text);
  co_await state_->prune();
  auto browser = state_->entry_for(thread_id, worktree);
  if (!browser) co_return std::unexpected(browser.error());
  auto started = co_await browser->ensure();
  // `stop_blocking` may have run during the start; a browser started then is stopped, so it does
  // not outlive the shutdown.
  if (state_->stopping) {
    co_await browser->stop();
    co_return failure(closing_text);
  }
  co_return started;
}

std::optional<Browser> ThreadBrowsers::get(std::string_view thread_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(thread_id);
  if (it == state_->entries.end()) return std::nullopt;
  return it->second.browser;
}

std::vector<std::string> ThreadBrowsers::threads_in(const fs::path& worktree) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> threads;
  for (const auto& [id, entry] : state_->entries)
    if (same_worktree(entry.worktree, worktree)) threads.push_back(id);
  return threads;
}

// Returns the first port that answers, in thread-id order, because `std::map` is sorted.
awaitable<std::optional<std::uint16_t>> ThreadBrowsers::any_port() const {
  for (auto& [id, browser] : state_->snapshot()) {
    const auto port = browser.port();
    if (!port) continue;
    const bool answers = co_await browser.alive(*port);
    if (answers) co_return *port;
  }
  co_return std::nullopt;
}

awaitable<void> ThreadBrowsers::stop(std::string thread_id) const {
  auto guard = co_await state_->registry_lock.lock();
  auto browser = state_->take(thread_id);
  if (browser) co_await browser->stop();
}

awaitable<void> ThreadBrowsers::stop_all() const {
  auto guard = co_await state_->registry_lock.lock();
  std::map<std::string, Entry, std::less<>> taken;
  {
    std::lock_guard lock(state_->mutex);
    // The map is swapped out under the mutex, so each browser is stopped outside it and new
    // lookups find nothing.
    taken.swap(state_->entries);
  }
  for (auto& [id, entry] : taken) co_await entry.browser.stop();
}

void ThreadBrowsers::stop_blocking() const {
  // Set before anything else and without `registry_lock`, so it takes effect even while an
  // `ensure` holds that lock.
  state_->stopping = true;
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, entry] : state_->entries) entry.browser.stop_blocking();
}

}  // namespace agent::thread_browsers
