/*
 * Gathers what pull-request and commit drafting need from git: the current branch, checks on
 * branch and base names, the reference a base resolves to, and the staged or branch changes. Every
 * large read goes through read_limited with its own byte bound, and `cut` is set when any of them
 * was cut. changes runs these steps in a fixed order: name checks, base_ref, merge-base, log,
 * stat, then patch, each one stopping at the first error.
 */
#include "git/request.hpp"

#include <array>

#include "base/text.hpp"
#include "git/args.hpp"

namespace git::request {

Task<std::optional<std::string>> current_branch(std::filesystem::path path) {
  auto output = co_await read(std::move(path), {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!output) {
    // With --quiet, symbolic-ref fails without noise on a detached HEAD; any other kind of error
    // is passed on unchanged.
    if (output.error().kind() == GitError::Kind::Failed) co_return std::nullopt;  // detached
    co_return std::unexpected(std::move(output.error()));
  }
  co_return trimmed_text(*output);
}

Task<void> check_branch(std::filesystem::path path, std::string branch) {
  if (auto valid = args::check_name(branch); !valid) co_return std::unexpected(std::move(valid.error()));
  // Git refuses a name without a word: the refusal is the name check's own.
  auto checked = co_await read(std::move(path), {"check-ref-format", "refs/heads/" + branch});
  if (!checked) {
    if (checked.error().kind() != GitError::Kind::Failed) co_return std::unexpected(std::move(checked.error()));
    // Only git's refusal becomes this message; a failure to run git keeps its own error.
    co_return std::unexpected(GitError::failed(quoted(branch) + " is not a valid name."));
  }
  co_return Result<void>{};
}

Task<void> check_base(std::filesystem::path path, std::string remote, std::string branch) {
  if (auto valid = args::check_name(remote); !valid) co_return std::unexpected(std::move(valid.error()));
  // check_branch repeats the plain-name check for `branch` and then asks check-ref-format.
  if (auto valid = co_await check_branch(path, branch); !valid) co_return std::unexpected(std::move(valid.error()));
  auto found = co_await read(
      std::move(path), {"rev-parse", "--verify", "--quiet", "refs/remotes/" + remote + "/" + branch + "^{commit}"});
  // Any failure of this lookup, whatever its kind, is reported as the missing target.
  if (!found)
    co_return std::unexpected(
        GitError::failed("The request target was not found on the forge remote. Fetch or choose another target."));
  co_return Result<void>{};
}

Task<std::string> base_ref(std::filesystem::path path, std::string remote, std::string base) {
  // The remote-tracking branch is tried first. E.g. remote "origin" and base "main" try
  // "refs/remotes/origin/main", then "refs/heads/main". No name check is made here; changes makes
  // one before calling.
  const std::array<std::string, 2> candidates = {"refs/remotes/" + remote + "/" + base, "refs/heads/" + base};
  for (const std::string& candidate : candidates) {
    auto looking = read(path, {"rev-parse", "--verify", "--quiet", candidate + "^{commit}"});
    auto found = co_await std::move(looking);
    // The reference name is returned, not its hash. A candidate that fails for any reason moves on
    // to the next.
    if (found) co_return candidate;
  }
  co_return std::unexpected(GitError::failed("The base branch " + base + " was not found. Fetch, then try again."));
}

std::vector<std::string> parse_log(std::string_view output) {
  const std::string text = base::lossy_utf8(output);
  std::vector<std::string> messages;
  // U+001E is a single byte in UTF-8 and never part of another character.
  std::size_t start = 0;
  for (;;) {
    // Each commit starts with the mark, so the piece before the first mark is empty and dropped.
    // E.g. "\x1eFix\n\nbody\n\x1eAdd\n\n" gives ["Fix\n\nbody", "Add"].
    const std::size_t mark = text.find('\x1e', start);
    const std::string_view piece = base::trim(
        std::string_view(text).substr(start, mark == std::string::npos ? std::string::npos : mark - start));
    if (!piece.empty()) messages.emplace_back(piece);
    if (mark == std::string::npos) break;
    start = mark + 1;
  }
  return messages;
}

namespace {

// Lock files change in bulk with every dependency update and say nothing a reader needs.
constexpr std::array<std::string_view, 3> lock_files = {":(exclude,glob)**/*.lock",
                                                       ":(exclude,glob)**/package-lock.json",
                                                       ":(exclude,glob)**/pnpm-lock.yaml"};

Args with_lock_files_left_out(Args args) {
  // The caller's arguments end with "--", so "." and the exclude patterns are read as pathspecs.
  // "." keeps every other path in the diff.
  args.emplace_back(".");
  for (const std::string_view pattern : lock_files) args.emplace_back(pattern);
  return args;
}

bool is_hex_commit(std::string_view text) {
  // Accepts 4 to 64 hex digits in either case, which covers full SHA-1 and SHA-256 hashes. An
  // empty output or a message line fails the check.
  if (text.size() < 4 || text.size() > 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

Task<StagedChanges> staged(std::filesystem::path path) {
  auto stat_read = read_limited(path,
                                {"diff", "--cached", "--no-color", "--no-ext-diff", "--stat=160,120", "--summary", "-M", "--"},
                                staged_stat_bytes);
  auto stat = co_await std::move(stat_read);
  if (!stat) co_return std::unexpected(std::move(stat.error()));
  StagedChanges changes;
  changes.stat = std::string(base::trim_end(base::lossy_utf8(stat->bytes)));
  // An empty summary means the index matches HEAD. It is checked before the patch is read, so no
  // second git run is started.
  if (changes.stat.empty()) co_return std::unexpected(GitError::failed("Nothing is staged."));
  auto patch_read = read_limited(
      std::move(path), with_lock_files_left_out({"diff", "--cached", "--no-color", "--no-ext-diff", "--no-textconv", "-M", "--"}),
      staged_patch_bytes);
  auto patch = co_await std::move(patch_read);
  if (!patch) co_return std::unexpected(std::move(patch.error()));
  changes.patch = base::lossy_utf8(patch->bytes);
  // One flag for both outputs: true if either passed its bound.
  changes.cut = stat->truncated || patch->truncated;
  co_return changes;
}

Task<BranchChanges> changes(std::filesystem::path path, std::string remote, std::string base) {
  if (auto valid = args::check_name(remote); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = args::check_name(base); !valid) co_return std::unexpected(std::move(valid.error()));
  auto resolving = base_ref(path, remote, base);
  auto reference = co_await std::move(resolving);
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  // The merge base of HEAD and the resolved base reference bounds the log and both diffs that
  // follow.
  auto merge_base_read = read(path, {"merge-base", "HEAD", *reference});
  auto merge_base_out = co_await std::move(merge_base_read);
  if (!merge_base_out) co_return std::unexpected(std::move(merge_base_out.error()));
  const std::string merge_base(base::trim(base::lossy_utf8(*merge_base_out)));
  // The hash is checked before it is built into "<hash>..HEAD" and used as a diff argument;
  // anything else is a Parse error.
  if (!is_hex_commit(merge_base)) co_return std::unexpected(GitError::parse("not a commit hash: " + merge_base));

  BranchChanges changes;
  auto log_read = read_limited(path,
                               {"log", "--no-merges", "--no-color", "--reverse", "--format=%x1e%s%n%n%b",
                                merge_base + "..HEAD", "--"},
                               branch_log_bytes);
  auto log = co_await std::move(log_read);
  if (!log) co_return std::unexpected(std::move(log.error()));
  changes.commits = parse_log(log->bytes);
  // No non-merge commit lies between the merge base and HEAD, so there is nothing to draft from.
  if (changes.commits.empty())
    co_return std::unexpected(GitError::failed("The branch has no commits beyond " + base + "."));

  auto stat_read = read_limited(
      path, {"diff", "--no-color", "--no-ext-diff", "--stat=160,120", "--summary", "-M", merge_base, "HEAD", "--"},
      branch_stat_bytes);
  auto stat = co_await std::move(stat_read);
  if (!stat) co_return std::unexpected(std::move(stat.error()));
  changes.stat = std::string(base::trim_end(base::lossy_utf8(stat->bytes)));

  auto patch_read = read_limited(
      std::move(path),
      with_lock_files_left_out({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "-M", merge_base, "HEAD", "--"}),
      branch_patch_bytes);
  auto patch = co_await std::move(patch_read);
  if (!patch) co_return std::unexpected(std::move(patch.error()));
  changes.patch = base::lossy_utf8(patch->bytes);
  // Set if any of the three outputs (log, summary or patch) passed its bound.
  changes.cut = log->truncated || stat->truncated || patch->truncated;
  co_return changes;
}

}  // namespace git::request
