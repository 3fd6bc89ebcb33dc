#include "git/switch.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "git/args.hpp"
#include "git/branch_safety.hpp"
#include "git/locks.hpp"

namespace git::switch_ {

namespace {

struct RemoteBranch {
  std::string remote;
  std::string branch;  // keeps any further "/"
};

// "<remote>/<branch>" split at the first "/"; empty without one.
std::optional<RemoteBranch> split_remote_branch(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return RemoteBranch{std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// Both parts are names of their own to git: a branch part "-c…" would be read as an option, an
// empty one as no branch at all.
Result<void> check_parts(const RemoteBranch& parts) {
  if (auto valid = args::check_name(parts.remote); !valid) return valid;
  return args::check_name(parts.branch);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> resolve_commit(std::filesystem::path path, std::string name) {
  auto output =
      co_await read(std::move(path), {"rev-parse", "--verify", "--quiet", "--end-of-options", name + "^{commit}"});
  if (!output) co_return std::nullopt;
  std::string id = trimmed_text(*output);
  if (id.empty()) co_return std::nullopt;
  co_return id;
}

Task<std::string> switch_branch(std::filesystem::path path, std::string name) {
  if (auto valid = args::check_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return co_await write(std::move(path), {"switch", "--no-guess", std::move(name)});
}

Task<std::string> switch_remote_branch(std::filesystem::path path, std::string name) {
  if (auto valid = args::check_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  auto parts = split_remote_branch(name);
  if (!parts) co_return std::unexpected(GitError::failed(fmt::format("{} is not a remote branch.", quoted(name))));
  if (auto valid = check_parts(*parts); !valid) co_return std::unexpected(std::move(valid.error()));

  auto local = co_await read(path, {"rev-parse", "--verify", "--quiet", "refs/heads/" + parts->branch});
  if (local) co_return co_await write(std::move(path), {"switch", "--no-guess", std::move(parts->branch)});
  // Any failure of the look-up (no such branch, git missing, ...) leaves creating it to git.
  co_return co_await write_repo(std::move(path), {"switch", "--track", std::move(name)});
}

Task<std::string> switch_detached(std::filesystem::path path, std::string oid) {
  if (auto valid = args::check_oid(oid); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return co_await write(std::move(path), {"switch", "--detach", std::move(oid)});
}

Task<std::string> track_remote_branch(std::filesystem::path path, std::string name) {
  if (auto valid = args::check_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  auto parts = split_remote_branch(name);
  if (!parts) co_return std::unexpected(GitError::failed("Select a remote branch."));
  if (auto valid = check_parts(*parts); !valid) co_return std::unexpected(std::move(valid.error()));

  // Held from the look-ups to the creation, so that no other write makes or removes either branch
  // in between.
  const WriteGuard guard = co_await write_lock_repo(path);
  const std::string remote_ref = "refs/remotes/" + name;
  auto remote = co_await read(path, {"show-ref", "--verify", remote_ref});
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  auto local = co_await read(path, {"show-ref", "--verify", "refs/heads/" + parts->branch});
  if (local) co_return fmt::format("The local branch {} already exists.", parts->branch);
  co_return co_await write_locked(std::move(path), {"branch", "--track", parts->branch, remote_ref});
}

Task<std::string> checkout_pull_request(std::filesystem::path path, std::string remote, model::ForgeKind kind,
                                        std::uint64_t number) {
  if (auto valid = args::check_name(remote); !valid) co_return std::unexpected(std::move(valid.error()));
  if (number == 0) co_return std::unexpected(GitError::failed("0 is not a pull request number."));
  const std::string review_ref = pull_request_tracking_ref(remote, number);
  // Forced: each checkout of the request overwrites its review reference, fast-forward or not.
  const std::string refspec =
      fmt::format("+{}:{}", pull_request_head_ref(kind == model::ForgeKind::gitlab, number), review_ref);

  // No other write of the repository runs between the fetch, the look-up and the switch.
  const WriteGuard guard = co_await write_lock_repo(path);
  auto fetched = co_await write_locked(path, {"fetch", "--no-tags", remote, refspec});
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto head = co_await read(path, {"rev-parse", "--verify", "--quiet", review_ref + "^{commit}"});
  if (!head)
    co_return std::unexpected(
        GitError::failed(fmt::format("The fetch brought no commit for pull request #{}.", number)));
  std::string oid = trimmed_text(*head);
  if (auto valid = args::check_oid(oid); !valid) co_return std::unexpected(std::move(valid.error()));
  auto switched = co_await write_locked(path, {"switch", "--detach", oid});
  if (!switched) co_return std::unexpected(std::move(switched.error()));

  std::string summary = fmt::format(
      "Checked out pull request #{} at {} with a detached HEAD: no branch moved. Create a branch here to keep any "
      "commit you make.",
      number, std::string_view(oid).substr(0, 7));
  for (const std::string* said : {&*switched, &*fetched})
    if (!said->empty()) summary += "\n" + *said;
  co_return summary;
}

}  // namespace git::switch_
