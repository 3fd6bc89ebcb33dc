/*
 * Holds the checkout command bodies, which resolve the open repository and then await the git
 * switch layer. `checkout_branch` passes its outcome through `reported_answer`, so telemetry hears
 * its kind, duration and any error. `checkout_commit` only maps a failure with `err`.
 */
#include "commands/changes/checkout.hpp"

#include <chrono>
#include <memory>
#include <tuple>
#include <utility>

#include "commands/declare.hpp"
#include "commands/changes/git_answer.hpp"
#include "commands/helpers.hpp"
#include "git/switch.hpp"

namespace commands {

using boost::asio::awaitable;
namespace fs = std::filesystem;

awaitable<std::expected<std::string, std::string>> checkout_branch(const Core& core, std::string path, std::string name,
                                                                   bool remote) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The clock starts after `check_open`, so a repository that is not open is neither timed nor
  // reported.
  const auto started = std::chrono::steady_clock::now();
  // The awaitable is chosen before it is awaited. With `remote`, `name` is "<remote>/<branch>" and
  // goes to `switch_remote_branch`; otherwise it goes to `switch_branch`.
  auto step = remote ? git::switch_::switch_remote_branch(std::move(*repository), std::move(name))
                     : git::switch_::switch_branch(std::move(*repository), std::move(name));
  auto switched = co_await std::move(step);
  co_return reported_answer(core, GitOperation::checkout, started, std::move(switched));
}

awaitable<std::expected<std::string, std::string>> checkout_commit(const Core& core, std::string path, std::string oid) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto switched = co_await git::switch_::switch_detached(std::move(*repository), std::move(oid));
  if (!switched) co_return std::unexpected(err(std::move(switched.error())));
  co_return std::move(*switched);
}

void register_changes_checkout(Router& router) {
  declare<&checkout_branch>(router, "checkout_branch", "path", "name", "remote");
  declare<&checkout_commit>(router, "checkout_commit", "path", "oid");
}

}  // namespace commands
