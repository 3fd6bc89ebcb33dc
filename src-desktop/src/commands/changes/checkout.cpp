#include "commands/changes/checkout.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "commands/answer.hpp"
#include "commands/git_report.hpp"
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
  report_git_operation(core, GitOperation::checkout, started, switched ? nullptr : &switched.error());
  if (!switched) co_return std::unexpected(err(std::move(switched.error())));
  co_return std::move(*switched);
}

awaitable<std::expected<std::string, std::string>> checkout_commit(const Core& core, fs::path path, std::string oid) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto switched = co_await git::switch_::switch_detached(std::move(*repository), std::move(oid));
  if (!switched) co_return std::unexpected(err(std::move(switched.error())));
  co_return std::move(*switched);
}

awaitable<shell::Answer> checkout_branch(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto name = ctx.args().get<std::string>("name");
  if (!name) co_return fail(name.error());
  auto remote = ctx.args().get<bool>("remote");
  if (!remote) co_return fail(remote.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto switching = checkout_branch(*held, fs::path(*path), std::move(*name), *remote);
  auto switched = co_await std::move(switching);
  co_return reply(switched);
}

awaitable<shell::Answer> checkout_commit(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto oid = ctx.args().get<std::string>("oid");
  if (!oid) co_return fail(oid.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto switching = checkout_commit(*held, fs::path(*path), std::move(*oid));
  auto switched = co_await std::move(switching);
  co_return reply(switched);
}

}  // namespace commands::changes
