#pragma once

// The write sequence of every pull-request command (merge, close and reopen, creation, reviews,
// comments, approvals, viewed files, resolved threads). A change is sent only when the pull
// request on the forge is still the one the user looked at, and then exactly once:
//
//   1. the repository must be open, and its origin must resolve to a forge with a stored account
//      and token (`write_target`); any failure there is "context_changed" and its text is dropped:
//      the front end's view is out of date;
//   2. the forge operation (src/forge) checks the account against the input, reads the pull request
//      back, checks it, sends one write and reads the write's answer as its confirmation (the
//      shared pieces are in forge/writes.hpp);
//   3. the outcome is answered as it is: success, or one code of the command's error type,
//      written as a bare JSON string (`WriteAnswer`).
//
// Forge operations block (libcurl): `run_write` runs one on the blocking pool. A command whose
// operation needs more between the steps (creation checks the branch with git first) calls
// `write_target` and `run_operation` itself. Nothing is retried, no lock is taken, and nothing is
// kept between calls: each call resolves the repository, account and token afresh.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/answer.hpp"
#include "commands/core.hpp"
#include "model/forge.hpp"

namespace http {
class Client;
}

namespace commands {

// What a write goes out with.
struct WriteTarget {
  std::filesystem::path repository;  // the open repository's path as it was opened
  model::ForgeRemote remote;         // the origin's forge repository
  model::ForgeAccount account;       // the account stored for the remote's host
  std::string token;                 // that account's token
};

// The open repository at `path` and its forge, account and token; none when any of it fails (the
// repository is not open or is being removed, the origin is not on a known forge, no account is
// stored for its host, the account files cannot be read).
boost::asio::awaitable<std::optional<WriteTarget>> write_target(const Core& core, std::string path);

// How a piece of blocking work ended.
enum class Ran : std::uint8_t {
  done,         // it ran to its end
  not_started,  // it never started: no blocking pool, or the pool stopped
  broke,        // it started and threw: whatever it was sending may have left
};

// Runs `work` on the blocking pool and waits for it.
boost::asio::awaitable<Ran> run_operation(std::function<void()> work);

// The codes that the sequence answers by itself, in the command's own error type.
template <class E>
struct Stops {
  E context_changed;  // the repository, its forge or its account could not be resolved
  E failed;           // the operation did not start (no HTTP client, no blocking pool): nothing was sent
  E broke;            // the operation threw part way: "outcome_unknown" where the command has that code
};

// Step 1, then `operation(client, target)` on the blocking pool, which returns
// std::expected<T, E>.
template <class T, class E, class Operation>
boost::asio::awaitable<std::expected<T, E>> run_write(const Core& core, std::string path, Stops<E> stops,
                                                      Operation operation) {
  auto resolving = write_target(core, std::move(path));
  std::optional<WriteTarget> target = co_await std::move(resolving);
  if (!target) co_return std::unexpected(stops.context_changed);
  if (!core.http) co_return std::unexpected(stops.failed);
  std::optional<std::expected<T, E>> outcome;
  const http::Client& client = *core.http;
  std::function<void()> work = [&] { outcome.emplace(operation(client, std::as_const(*target))); };
  auto running = run_operation(std::move(work));
  const Ran ran = co_await std::move(running);
  if (ran == Ran::not_started) co_return std::unexpected(stops.failed);
  if (ran == Ran::broke || !outcome) co_return std::unexpected(stops.broke);
  co_return std::move(*outcome);
}

// The codes of a command whose error type names all three ("context_changed", "failed",
// "outcome_unknown").
template <class E>
constexpr Stops<E> usual_stops() {
  return {E::context_changed, E::failed, E::outcome_unknown};
}

// A write whose forge operation is one call `Write(client, forges, remote, account, token, input)`.
template <auto Write, class E, class Input>
boost::asio::awaitable<std::expected<void, E>> forge_write(const Core& core, std::string path, Input input,
                                                           Stops<E> stops) {
  auto operation = [&core, &input](const http::Client& client, const WriteTarget& target) {
    return Write(client, core.forges, target.remote, target.account, target.token, input);
  };
  auto running = run_write<void, E>(core, std::move(path), stops, operation);
  auto outcome = co_await std::move(running);
  co_return outcome;
}

// A write command's answer: its value (null for none), or its error's JSON form (the code as a
// bare string, or the record a command's error type writes); the answerer of declare (declare.hpp)
// for the commands with the keys "path" and "input".
struct WriteAnswer {
  template <class T, class E>
  shell::Answer operator()(const std::expected<T, E>& outcome) const {
    if (!outcome) return fail_with(outcome.error());
    if constexpr (std::is_void_v<T>) {
      return ok();
    } else if constexpr (requires { to_json_value(*outcome); }) {
      return to_json_value(*outcome);  // a large record's form, built once in its own unit
    } else {
      return ok(*outcome);
    }
  }
};

}  // namespace commands
