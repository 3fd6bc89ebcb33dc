/*
 * Serves the create-branch, rename-branch, track-remote-branch and create-tag commands, each in
 * two layers. A body takes the Core and plain values, resolves the repository through check_open,
 * awaits the git layer and turns its error into text with err. A Context handler reads the named
 * arguments, takes the Core from state "core", holds it in a shared_ptr across the await and
 * answers the body's text with reply. Only renaming does more: once git has renamed the branch, it
 * carries the branch's archived mark to the new name, and a failure there only appends a warning
 * line.
 */
#include "commands/branches/branch_refs.hpp"

#include <memory>
#include <tuple>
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

// Passes a successful git text through unchanged and converts a failure with err, so every body
// answers the same text form.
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
  // The repository is not moved here because its path is needed again below as the key of the
  // archived marks; a git failure ends the command before the marks are touched.
  auto renamed = co_await git::branches::rename_branch(*repository, name, new_name);
  if (!renamed) co_return std::unexpected(err(std::move(renamed.error())));

  // After the git lock is gone: the marks file has a lock of its own.
  auto carry = [data_dir = core.data_dir, key = repository->string(), name, new_name] {
    return ::projects::archive::rename(data_dir, key, name, new_name);
  };
  auto carried = co_await git::blocking::run(std::move(carry));
  // If either the blocking run or the archive rename fails, the branch stays renamed and the
  // command still succeeds; the answer just gains a second line, so git's text T becomes T, a
  // newline and archive_not_updated_text.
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
  // Arguments are read together in the order path, name, startPoint, checkout; a missing
  // startPoint becomes nullopt, and any read failure answers before the Core is looked up.
  auto read = ctx.args().get_all<std::string, std::string, std::optional<std::string>, bool>("path", "name",
                                                                                             "startPoint", "checkout");
  if (!read) co_return fail(read.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  // The shared_ptr keeps the Core alive while the body is suspended, since the body only holds a
  // reference to it.
  const std::shared_ptr<Core> held = std::move(*core);
  auto running = create_branch(*held, fs::path(std::get<0>(*read)), std::move(std::get<1>(*read)),
                               std::move(std::get<2>(*read)), std::get<3>(*read));
  auto done = co_await std::move(running);
  co_return reply(done);
}

awaitable<shell::Answer> rename_branch(Context& ctx) {
  auto read = ctx.args().get_all<std::string, std::string, std::string>("path", "name", "newName");
  if (!read) co_return fail(read.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto running =
      rename_branch(*held, fs::path(std::get<0>(*read)), std::move(std::get<1>(*read)), std::move(std::get<2>(*read)));
  auto done = co_await std::move(running);
  co_return reply(done);
}

awaitable<shell::Answer> track_remote_branch(Context& ctx) {
  auto read = ctx.args().get_all<std::string, std::string>("path", "name");
  if (!read) co_return fail(read.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto running = track_remote_branch(*held, fs::path(std::get<0>(*read)), std::move(std::get<1>(*read)));
  auto done = co_await std::move(running);
  co_return reply(done);
}

awaitable<shell::Answer> create_tag(Context& ctx) {
  auto read = ctx.args().get_all<std::string, std::string, std::string, std::optional<std::string>>("path", "name",
                                                                                                    "oid", "message");
  if (!read) co_return fail(read.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto running = create_tag(*held, fs::path(std::get<0>(*read)), std::move(std::get<1>(*read)),
                            std::move(std::get<2>(*read)), std::move(std::get<3>(*read)));
  auto done = co_await std::move(running);
  co_return reply(done);
}

}  // namespace commands::branches
