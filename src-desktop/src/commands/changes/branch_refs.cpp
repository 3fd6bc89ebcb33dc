/*
 * Holds the bodies of the branch and tag commands, each resolving `path` with `check_open` and
 * then awaiting the matching git layer call. Each body turns a `GitError` into display text
 * through `err`, and `answered` does this for the three one-step commands. `rename_branch` alone
 * has a second step: once git's rename has returned, it carries the archived mark on
 * `git::blocking::run`, and a failed carry only appends a sentence to an answer that still counts
 * as success. `register_changes_branch_refs` binds each body to its command name and argument
 * keys.
 */
#include "commands/changes/branch_refs.hpp"

#include <memory>
#include <tuple>
#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"
#include "git/branches.hpp"
#include "git/switch.hpp"
#include "git/tags.hpp"
#include "projects/archive.hpp"

namespace commands {

using boost::asio::awaitable;
namespace fs = std::filesystem;
using Text = std::expected<std::string, std::string>;

namespace {

// Collapses a git result into the command's answer: a failure becomes `err`'s display text, a
// success is git's text moved out unchanged.
Text answered(git::Result<std::string> done) {
  if (!done) return std::unexpected(err(std::move(done.error())));
  return std::move(*done);
}

}  // namespace

awaitable<Text> create_branch(const Core& core, std::string path, std::string name,
                              std::optional<std::string> start_point, bool checkout) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto created = co_await git::branches::create_branch(std::move(*repository), std::move(name),
                                                       std::move(start_point), checkout);
  co_return answered(std::move(created));
}

awaitable<Text> rename_branch(const Core& core, std::string path, std::string name, std::string new_name) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The repository path is dereferenced rather than moved here because `repository->string()` is
  // still needed below as the archive key.
  auto renamed = co_await git::branches::rename_branch(*repository, name, new_name);
  if (!renamed) co_return std::unexpected(err(std::move(renamed.error())));

  // After the git lock is gone: the marks file has a lock of its own.
  auto carry = [data_dir = core.data_dir, key = repository->string(), name, new_name] {
    return projects::archive::rename(data_dir, key, name, new_name);
  };
  auto carried = co_await git::blocking::run(std::move(carry));
  // The notice is appended when the blocking run itself fails or when `archive::rename` reports
  // false. For example, git's text "Renamed" becomes "Renamed\n" followed by
  // `archive_not_updated_text`, and the answer is still a success.
  if (!carried || !*carried) *renamed += "\n" + std::string(archive_not_updated_text);
  co_return std::move(*renamed);
}

awaitable<Text> track_remote_branch(const Core& core, std::string path, std::string name) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto tracked = co_await git::switch_::track_remote_branch(std::move(*repository), std::move(name));
  co_return answered(std::move(tracked));
}

awaitable<Text> create_tag(const Core& core, std::string path, std::string name, std::string oid,
                           std::optional<std::string> message) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto tagged =
      co_await git::tags::create_tag(std::move(*repository), std::move(name), std::move(oid), std::move(message));
  co_return answered(std::move(tagged));
}

void register_changes_branch_refs(Router& router) {
  // The keys name the body's parameters after `core`, in order; "startPoint" and "message" below
  // map to optionals.
  declare<&create_branch>(router, "create_branch", "path", "name", "startPoint", "checkout");
  declare<&rename_branch>(router, "rename_branch", "path", "name", "newName");
  declare<&track_remote_branch>(router, "track_remote_branch", "path", "name");
  declare<&create_tag>(router, "create_tag", "path", "name", "oid", "message");
}

}  // namespace commands
