/*
 * Measures how far a worktree has moved from the merge base with a target branch. target_stat
 * resolves the base and merge base and sums git's numstat of the worktree against it. It then
 * lists untracked files: those git also reports as tracked are compared one by one with their
 * merge-base version through overlapping_stat, and the rest have their lines counted by
 * untracked_lines. One byte budget runs through both phases: counting spends it first, the
 * comparisons get what remains, and anything that does not fit marks the result truncated.
 */
#include "git/diff_stat.hpp"

#include <algorithm>
#include <set>

#include "git/args.hpp"
#include "git/blocking.hpp"
#include "git/command.hpp"
#include "git/commit.hpp"
#include "git/concurrent.hpp"
#include "git/request.hpp"
#include "git/strings.hpp"
#include "git/worktree_files.hpp"

namespace git::diff {

namespace {

// Used when a blocking::run task yields no result at all, as opposed to the inspected file
// reporting its own error.
GitError background_failed() {
  return GitError::io(std::make_error_code(std::errc::io_error), "background task failed");
}

// A small git command run directly, outside the read permits: attribute and setting reads and the
// comparison fed on standard input. Start failures are classified like every other git start.
Task<os::Output> run_direct(const std::filesystem::path& path, Args args,
                            std::optional<std::string> input = std::nullopt) {
  os::Command command = read_command(path, args);
  os::RunLimits limits;
  limits.input = std::move(input);
  auto output = co_await os::run(std::move(command), std::move(limits));
  // Only a failure to start is an error here. A non-zero exit reaches the caller, which reads the
  // status itself.
  if (!output) co_return std::unexpected(spawn_failure(path, output.error()));
  co_return std::move(*output);
}

// "core.filemode"-like boolean settings: true, false, or empty when not set. Other statuses fail
// with `message`.
Task<std::optional<bool>> bool_setting(const std::filesystem::path& path, std::string key, std::string message) {
  auto output = co_await run_direct(path, {"config", "--bool", "--get", std::move(key)});
  if (!output) co_return std::unexpected(std::move(output.error()));
  // git config exits with 1 when the key is not set, which becomes the empty optional. With --bool
  // a set value prints "true" or "false".
  if (output->status.code() == 0) co_return std::optional(output->out.starts_with("true"));
  if (output->status.code() == 1) co_return std::optional<bool>();
  co_return std::unexpected(GitError::failed(std::move(message)));
}

// A file picked for counting: the size seen at inspection, which also bounds the read, and whether
// the attributes force text.
struct Queued {
  std::string path;
  std::uint64_t size = 0;
  bool forced_text = false;
};

struct Counted {
  std::uint64_t lines = 0;
  bool failed = false;
};

Counted count_lines(const std::filesystem::path& root, const Queued& file) {
  // Reading one byte more than the inspected size reveals whether the file grew after it was
  // inspected.
  auto bytes = worktree_files::read_regular(root, file.path, file.size + 1);
  if (!bytes || bytes->size() > file.size) return {0, true};  // unreadable, or it grew meanwhile
  const std::string_view content = *bytes;
  // Only the first binary_probe bytes are searched for a NUL. A binary file counts zero lines
  // without marking a failure.
  if (!file.forced_text && content.substr(0, binary_probe).find('\0') != std::string_view::npos) return {0, false};
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n'));
  // A last line without a newline still counts: "a\nb" is 2 lines, "a\n" is 1, and an empty file
  // is 0.
  if (!content.empty() && content.back() != '\n') ++lines;
  return {lines, false};
}

}  // namespace

Task<UntrackedPaths> untracked_paths(std::filesystem::path path) {
  auto listing = co_await read_bounded(std::move(path), {"ls-files", "--others", "--exclude-standard", "-z", "--"},
                                       untracked_list_limit);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return UntrackedPaths{untracked_listing_paths(listing->bytes), listing->truncated};
}

Task<BinaryOverrides> diff_binary_overrides(std::filesystem::path path, std::vector<std::string> paths) {
  BinaryOverrides overrides;
  if (paths.empty()) co_return overrides;
  std::string input;
  // check-attr with --stdin and -z reads NUL-terminated paths.
  for (const auto& p : paths) {
    input += p;
    input += '\0';
  }
  auto output = co_await run_direct(path, {"check-attr", "-z", "--stdin", "diff"}, std::move(input));
  if (!output) co_return std::unexpected(std::move(output.error()));
  if (!output->status.success()) co_return std::unexpected(GitError::failed("Could not read the diff attributes."));
  const auto pairs = parse_diff_attributes(output->out);

  std::map<std::string, std::optional<bool>, std::less<>> drivers;
  for (const auto& [file, value] : pairs) {
    // Each driver name is looked up once. The reserved values "set", "unset" and "unspecified"
    // need no configuration.
    if (value == "unspecified" || value == "unset" || value == "set" || drivers.contains(value)) continue;
    auto binary =
        co_await bool_setting(path, "diff." + value + ".binary", "Could not read the diff driver configuration.");
    if (!binary) co_return std::unexpected(std::move(binary.error()));
    drivers.emplace(value, *binary);
  }
  for (const auto& [file, value] : pairs) {
    if (value == "set") {
      overrides[file] = false;
    } else if (value == "unset") {
      overrides[file] = true;
    } else if (value != "unspecified") {
      // Every driver name here was entered by the first loop. A driver whose binary setting is
      // unset gives the file no override, so the content probe decides.
      if (const auto& binary = drivers.at(value)) overrides[file] = *binary;
    }
  }
  co_return overrides;
}

Task<UntrackedLines> untracked_lines(std::filesystem::path path, std::vector<std::string> paths) {
  UntrackedLines result;
  auto overrides = co_await diff_binary_overrides(path, paths);
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));
  const std::vector<LineCandidate> candidates = line_candidates(paths, *overrides);

  const auto kinds = co_await blocking::map(candidates, [&path](const LineCandidate& c) {
    Untracked kind;
    auto entry = worktree_files::inspect(path, c.path);
    // A path that cannot be inspected stays Kind::other and adds nothing.
    if (!entry) return kind;
    if (entry->kind == worktree_files::Entry::Kind::symlink) kind.kind = Untracked::Kind::link;
    if (entry->kind == worktree_files::Entry::Kind::regular) kind = {Untracked::Kind::file, entry->size};
    return kind;
  });

  // The budget is spent in list order, whatever order the reads finish in.
  std::vector<Queued> queued;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Untracked kind = kinds[i].value_or(Untracked{});
    if (kind.kind == Untracked::Kind::link) {
      ++result.lines;  // git stores a link as a one-line blob of its target
    } else if (kind.kind == Untracked::Kind::file) {
      // A file too large for what is left is skipped and marks truncation, yet later smaller files
      // may still fit. With 10 bytes left and sizes 8, 5 and 2, the 8 and the 2 are queued and the
      // 5 is skipped.
      if (kind.size <= result.remaining_budget) {
        result.remaining_budget -= kind.size;
        queued.push_back(Queued{candidates[i].path, kind.size, candidates[i].forced_text});
      } else {
        result.truncated = true;
      }
    }
  }

  const auto counted = co_await blocking::map(queued, [&path](const Queued& file) { return count_lines(path, file); });
  for (const auto& count : counted) {
    // An empty result means the background task failed. Either that or a failed read marks
    // truncation, and any lines that were counted are still added.
    if (!count || count->failed) result.truncated = true;
    if (count) result.lines += count->lines;
  }
  co_return result;
}

Task<std::optional<std::vector<model::CommitFileStat>>> overlapping_stat(std::filesystem::path path,
                                                                         std::string merge_base, std::string file,
                                                                         std::uint64_t& budget) {
  using Stats = std::vector<model::CommitFileStat>;
  auto entry = co_await blocking::run([&] { return worktree_files::inspect(path, file); });
  if (!entry) co_return std::unexpected(background_failed());
  if (!*entry) co_return std::unexpected(GitError::io(entry->error()));
  const worktree_files::Entry worktree = **entry;
  const bool worktree_link = worktree.kind == worktree_files::Entry::Kind::symlink;

  // The worktree side is reserved before the base is read, and the base read is bounded by what
  // remains. Both sides together therefore stay within the budget.
  if (budget < worktree.size) co_return std::nullopt;
  budget -= worktree.size;

  auto base = co_await read_bounded(path, {"show", merge_base + ":" + file}, static_cast<std::size_t>(budget));
  if (!base) co_return std::unexpected(std::move(base.error()));
  if (base->truncated) {
    // A base too large for the budget empties it, so later comparisons in the same call also give
    // up.
    budget = 0;
    co_return std::nullopt;
  }
  budget -= base->bytes.size();

  auto listing = co_await read(path, {"--literal-pathspecs", "ls-tree", "-z", merge_base, "--", file});
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // ls-tree lines start with the mode and a space: 120000 marks a symbolic link and 100755 an
  // executable file. Empty output means the file is absent at the merge base.
  const bool listed = listing->size() >= 7;
  const bool base_link = listed && listing->starts_with("120000 ");
  const bool base_executable = listed && listing->starts_with("100755 ");

  // A link's blob holds its target, so equal targets need no diff.
  if (base_link && worktree_link) {
    auto target = co_await blocking::run([&] { return worktree_files::read_link(path, file); });
    if (!target) co_return std::unexpected(background_failed());
    if (!*target) co_return std::unexpected(GitError::io(target->error()));
    if (**target == base->bytes) co_return Stats{};
  }

  // "-" makes git read the merge-base content from standard input. With --no-index, exit status 1
  // only means the two sides differ.
  auto compared = co_await run_direct(
      path,
      {"diff", "--no-index", "--numstat", "-z", "--no-color", "--no-ext-diff", "--no-textconv", "--", "-", "./" + file},
      std::move(base->bytes));
  if (!compared) co_return std::unexpected(std::move(compared.error()));
  const auto code = compared->status.code();
  if (code != 0 && code != 1)
    co_return std::unexpected(GitError::failed("Could not compare the untracked file with its base."));
  auto entries = commit::parse_numstat(compared->out);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // An entry whose counts are unknown also counts as changed, because an empty optional is not
  // equal to 0.
  const bool changed = std::any_of(entries->begin(), entries->end(), [](const model::CommitFileStat& s) {
    return s.additions != std::optional<std::uint64_t>(0) || s.deletions != std::optional<std::uint64_t>(0);
  });
  if (changed) co_return std::move(*entries);

  // Same content: only a change of the file's kind or mode is left to report.
  const Stats mode_only{model::CommitFileStat{0, 0, file}};
  if (base_link != worktree_link) co_return mode_only;
  if (base_link) co_return Stats{};
  // A file absent from the merge base counts as a mode change only when it is owner-executable.
  const bool mode_changed = listed ? base_executable != worktree.owner_execute : worktree.owner_execute;
  if (!mode_changed) co_return Stats{};
  auto filemode = co_await bool_setting(path, "core.filemode", "Could not read the file mode configuration.");
  if (!filemode) co_return std::unexpected(std::move(filemode.error()));
  // An unset core.filemode is taken as true, so the mode change is reported.
  if (filemode->value_or(true)) co_return mode_only;
  co_return Stats{};
}

Task<model::TargetDiffStat> target_stat(std::filesystem::path path, std::string remote, std::string branch) {
  // Remote and branch are validated before they become git arguments.
  if (auto valid = args::check_name(remote); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = args::check_name(branch); !valid) co_return std::unexpected(std::move(valid.error()));
  auto target = co_await request::base_ref(path, remote, branch);
  if (!target) co_return std::unexpected(std::move(target.error()));

  auto merge_output = co_await read(path, {"merge-base", "HEAD", *target});
  if (!merge_output) co_return std::unexpected(std::move(merge_output.error()));
  const std::string merge_base = trimmed_text(*merge_output);
  // The merge-base output is used as a revision, in "show" and ls-tree, only when it looks like a
  // commit hash.
  if (!strings::is_commit_hash(merge_base))
    co_return std::unexpected(GitError::parse("not a commit hash: " + git::quoted(merge_base)));

  auto numstat = co_await read(
      path, {"diff", "--numstat", "-z", "--no-color", "--no-ext-diff", "--no-textconv", "-M", merge_base, "--"});
  if (!numstat) co_return std::unexpected(std::move(numstat.error()));
  auto entries = commit::parse_numstat(*numstat);
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  auto untracked = co_await untracked_paths(path);
  if (!untracked) co_return std::unexpected(std::move(untracked.error()));

  // Files git stopped tracking while they stay on disk show up both as deleted and as untracked:
  // they are compared with their version at the merge base instead.
  std::set<std::string, std::less<>> tracked_paths;
  for (const auto& entry : *entries) tracked_paths.insert(entry.path);
  std::set<std::string, std::less<>> readded;
  for (const auto& p : untracked->paths)
    if (tracked_paths.contains(p)) readded.insert(p);
  std::erase_if(*entries, [&](const model::CommitFileStat& entry) { return readded.contains(entry.path); });

  // Only the first untracked_examined paths are counted or compared. The file count below still
  // includes every listed path.
  const std::size_t examined = std::min(untracked->paths.size(), untracked_examined);
  std::vector<std::string> to_count;
  for (std::size_t i = 0; i < examined; ++i)
    if (!readded.contains(untracked->paths[i])) to_count.push_back(untracked->paths[i]);
  auto lines = co_await untracked_lines(path, std::move(to_count));
  if (!lines) co_return std::unexpected(std::move(lines.error()));

  model::TargetDiffStat stat;
  stat.base = branch;
  for (const auto& entry : *entries) {
    stat.additions += entry.additions.value_or(0);
    stat.deletions += entry.deletions.value_or(0);
  }
  stat.additions += lines->lines;
  // Readded paths are counted here through the untracked list, since their numstat entries were
  // removed above.
  stat.files = entries->size() + untracked->paths.size();
  stat.truncated = untracked->truncated || lines->truncated || untracked->paths.size() > untracked_examined;

  // The comparisons get only what line counting left of content_budget.
  std::uint64_t budget = lines->remaining_budget;
  for (std::size_t i = 0; i < examined; ++i) {
    const std::string& p = untracked->paths[i];
    if (!readded.contains(p)) continue;
    auto overlap = co_await overlapping_stat(path, merge_base, p, budget);
    if (!overlap) co_return std::unexpected(std::move(overlap.error()));
    if (!*overlap) {
      stat.truncated = true;
    } else if ((*overlap)->empty()) {
      // A readded file identical to its base, in kind and mode as well as content, is not a
      // changed file.
      --stat.files;
    } else {
      for (const auto& entry : **overlap) {
        stat.additions += entry.additions.value_or(0);
        stat.deletions += entry.deletions.value_or(0);
      }
    }
  }
  co_return stat;
}

}  // namespace git::diff
