#pragma once

// Forge clients block their thread for up to the HTTP client's time-out (libcurl), and account
// files are read from disk: asynchronous command bodies run that work on the application's
// blocking pool, never on the async runtime's threads.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "git/blocking.hpp"

namespace commands {

// `fn()` on the blocking pool; a task that could not run (or threw) is its failure text. Name the
// callable before the co_await (g++ 12 can destroy a by-value capture of a temporary twice there).
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(F fn) {
  auto done = co_await git::blocking::run(std::move(fn));
  if (!done) co_return std::unexpected(done.error().message());
  co_return std::move(*done);
}

}  // namespace commands
