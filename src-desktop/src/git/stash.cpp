#include "git/stash.hpp"

#include "git/args.hpp"
#include "git/strings.hpp"

namespace git::stash {

Task<std::vector<model::Stash>> list(std::filesystem::path path) {
  auto output =
      co_await read(std::move(path), {"stash", "list", "-z", "--no-show-signature", std::string(list_format)});
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse(*output);
}

Task<std::string> reference(std::filesystem::path path, std::string oid) {
  if (auto valid = args::check_oid(oid); !valid) co_return std::unexpected(std::move(valid.error()));
  auto stashes = co_await list(std::move(path));
  if (!stashes) co_return std::unexpected(std::move(stashes.error()));
  for (const auto& stash : *stashes)
    if (stash.oid == oid) co_return "stash@{" + std::to_string(stash.index) + "}";
  co_return std::unexpected(GitError::failed("This stash no longer exists. Refresh and try again."));
}

Task<std::string> reinstate(std::filesystem::path path, std::string oid, Action action) {
  // Held from the look-up to the last command, so that no other write shifts the positions between.
  const WriteGuard guard = co_await write_lock_repo(path);
  auto ref = co_await reference(path, std::move(oid));
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  const std::string verb = action == Action::apply ? "apply" : "pop";

  auto with_index = co_await write_locked(path, {"stash", verb, "--index", *ref});
  if (with_index) co_return with_index;
  const GitError& first = with_index.error();
  if (first.kind() != GitError::Kind::Failed || first.detail().find("without --index") == std::string::npos)
    co_return with_index;

  auto without_index = co_await write_locked(path, {"stash", verb, *ref});
  if (!without_index) co_return without_index;
  co_return std::string(strings::trim(*without_index + "\nThe staged changes were restored as unstaged changes."));
}

}  // namespace git::stash
