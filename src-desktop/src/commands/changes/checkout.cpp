#include "commands/changes/checkout.hpp"

#include <chrono>
#include <memory>
#include <tuple>
#include <utility>

#include "commands/answer.hpp"
#include "commands/changes/git_answer.hpp"
#include "commands/helpers.hpp"
#include "git/switch.hpp"

namespace commands::changes {

using boost::asio::awaitable;
namespace fs = std::filesystem;

awaitable<std::expected<std::string, std::string>> checkout_branch(const Core& core, fs::path path, std::string name,
                                                                   bool remote) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  const auto started = std::chrono::steady_clock::now();
  auto step = remote ? git::switch_::switch_remote_branch(std::move(*repository), std::move(name))
                     : git::switch_::switch_branch(std::move(*repository), std::move(name));
  auto switched = co_await std::move(step);
  co_return reported_answer(core, GitOperation::checkout, started, std::move(switched));
}

awaitable<std::expected<std::string, std::string>> checkout_commit(const Core& core, fs::path path, std::string oid) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto switched = co_await git::switch_::switch_detached(std::move(*repository), std::move(oid));
  if (!switched) co_return std::unexpected(err(std::move(switched.error())));
  co_return std::move(*switched);
}

awaitable<shell::Answer> checkout_branch(Context& ctx) {
  auto read = ctx.args().get_all<std::string, std::string, bool>("path", "name", "remote");
  if (!read) co_return fail(read.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto running =
      checkout_branch(*held, fs::path(std::get<0>(*read)), std::move(std::get<1>(*read)), std::get<2>(*read));
  auto done = co_await std::move(running);
  co_return reply(done);
}

awaitable<shell::Answer> checkout_commit(Context& ctx) {
  auto read = ctx.args().get_all<std::string, std::string>("path", "oid");
  if (!read) co_return fail(read.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto running = checkout_commit(*held, fs::path(std::get<0>(*read)), std::move(std::get<1>(*read)));
  auto done = co_await std::move(running);
  co_return reply(done);
}

}  // namespace commands::changes
