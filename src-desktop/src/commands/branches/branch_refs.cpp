#include "commands/branches/branch_refs.hpp"

#include <memory>
#include <utility>

#include "commands/answer.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"
#include "git/branches.hpp"
#include "git/switch.hpp"
#include "git/tags.hpp"
#include "projects/archive.hpp"

namespace commands::branches {

using boost::asio::awaitable;
namespace fs = std::filesystem;
using Text = std::expected<std::string, std::string>;

namespace {

Text answered(git::Result<std::string> done) {
  if (!done) return std::unexpected(err(std::move(done.error())));
  return std::move(*done);
}

}  // namespace

awaitable<Text> create_branch(const Core& core, fs::path path, std::string name,
                              std::optional<std::string> start_point, bool checkout) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto created = co_await git::branches::create_branch(std::move(*repository), std::move(name),
                                                       std::move(start_point), checkout);
  co_return answered(std::move(created));
}

awaitable<Text> rename_branch(const Core& core, fs::path path, std::string name, std::string new_name) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto renamed = co_await git::branches::rename_branch(std::move(*repository), name, new_name);
  if (!renamed) co_return std::unexpected(err(std::move(renamed.error())));

  // After the git lock is gone: the marks file has a lock of its own.
  auto carry = [data_dir = core.data_dir, key = path.string(), name, new_name] {
    return ::projects::archive::rename(data_dir, key, name, new_name);
  };
  auto carried = co_await git::blocking::run(std::move(carry));
  if (!carried || !*carried) *renamed += "\n" + std::string(archive_not_updated_text);
  co_return std::move(*renamed);
}

awaitable<Text> track_remote_branch(const Core& core, fs::path path, std::string name) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto tracked = co_await git::switch_::track_remote_branch(std::move(*repository), std::move(name));
  co_return answered(std::move(tracked));
}

awaitable<Text> create_tag(const Core& core, fs::path path, std::string name, std::string oid,
                           std::optional<std::string> message) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto tagged =
      co_await git::tags::create_tag(std::move(*repository), std::move(name), std::move(oid), std::move(message));
  co_return answered(std::move(tagged));
}

awaitable<shell::Answer> create_branch(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto name = ctx.args().get<std::string>("name");
  if (!name) co_return fail(name.error());
  auto start_point = ctx.args().get<std::optional<std::string>>("startPoint");
  if (!start_point) co_return fail(start_point.error());
  auto checkout = ctx.args().get<bool>("checkout");
  if (!checkout) co_return fail(checkout.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto creating = create_branch(*held, fs::path(*path), std::move(*name), std::move(*start_point), *checkout);
  auto created = co_await std::move(creating);
  co_return reply(created);
}

awaitable<shell::Answer> rename_branch(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto name = ctx.args().get<std::string>("name");
  if (!name) co_return fail(name.error());
  auto new_name = ctx.args().get<std::string>("newName");
  if (!new_name) co_return fail(new_name.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto renaming = rename_branch(*held, fs::path(*path), std::move(*name), std::move(*new_name));
  auto renamed = co_await std::move(renaming);
  co_return reply(renamed);
}

awaitable<shell::Answer> track_remote_branch(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto name = ctx.args().get<std::string>("name");
  if (!name) co_return fail(name.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto tracking = track_remote_branch(*held, fs::path(*path), std::move(*name));
  auto tracked = co_await std::move(tracking);
  co_return reply(tracked);
}

awaitable<shell::Answer> create_tag(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto name = ctx.args().get<std::string>("name");
  if (!name) co_return fail(name.error());
  auto oid = ctx.args().get<std::string>("oid");
  if (!oid) co_return fail(oid.error());
  auto message = ctx.args().get<std::optional<std::string>>("message");
  if (!message) co_return fail(message.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto tagging = create_tag(*held, fs::path(*path), std::move(*name), std::move(*oid), std::move(*message));
  auto tagged = co_await std::move(tagging);
  co_return reply(tagged);
}

}  // namespace commands::branches
