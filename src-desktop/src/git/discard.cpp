// The asynchronous half of the undoable discards: capture, record, undo and the two discard runs.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "git/args.hpp"
#include "git/blocking.hpp"
#include "git/checkpoint.hpp"
#include "git/commit.hpp"
#include "git/discard.hpp"
#include "git/locks.hpp"
#include "git/reset.hpp"
#include "git/status.hpp"

namespace git::discard {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::size_t clean_group = 200;

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

GitError submodule_refusal() { return GitError::failed("A submodule is not discarded here."); }

}  // namespace

awaitable<std::optional<model::DiscardUndo>> capture(fs::path data_dir, fs::path worktree) {
  const fs::path stores = root(data_dir);
  // Closures here capture by reference: g++ 12 destroys a by-value capture of a closure that is a
  // temporary of a co_await expression twice.
  auto made = co_await blocking::run([&] {
    std::error_code ec;
    fs::create_directories(stores, ec);
    if (ec) return false;
    prune(stores, kept_stores);
    return true;
  });
  if (!made || !*made) co_return std::nullopt;

  auto id = checkpoint::fresh_uuid();
  if (!id) co_return std::nullopt;
  const fs::path store = stores / *id;
  auto tree = co_await checkpoint::capture(worktree, store);
  if (!tree) {
    // The discard goes ahead without a way back; a half-written store would only be pruned later.
    co_await blocking::run([&] { remove_tree(store); });
    co_return std::nullopt;
  }
  co_return model::DiscardUndo{std::move(*id), std::move(*tree)};
}

awaitable<std::optional<model::DiscardUndo>> finish_capture(std::optional<model::DiscardUndo> captured,
                                                            fs::path worktree, fs::path data_dir,
                                                            std::vector<std::string> touched) {
  if (!captured) co_return std::nullopt;
  const fs::path store = root(data_dir) / captured->store;
  const std::string tree = captured->tree;
  auto written = co_await blocking::run([&] {
    std::error_code ec;
    const fs::path canonical = fs::canonical(worktree, ec);
    if (ec) return false;
    UndoState state;
    state.worktree = canonical.string();
    // JSON carries text only: a folder name that is not UTF-8 cannot be recorded faithfully.
    if (base::lossy_utf8(state.worktree) != state.worktree) return false;
    state.tree = tree;
    auto prints = fingerprints(canonical, std::move(touched));
    if (!prints) return false;
    for (auto& [path, print] : *prints) {
      // Recorded under the text the user sees (and sends back), with the bytes beside it when
      // they differ. Two names that show alike could not be told apart by an undo: no record.
      std::string shown = base::lossy_utf8(path);
      if (state.files.contains(shown)) return false;
      if (shown != path) state.raw[shown] = bytes_hex(path);
      state.files[std::move(shown)] = std::move(print);
    }
    const std::string text = to_json(state);
    // Written in place: a torn record reads as unusable, which refuses the undo.
    std::FILE* file = std::fopen((store / "after.json").c_str(), "wbe");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
  });
  if (!written || !*written) co_return std::nullopt;
  co_return captured;
}

Task<model::DiscardUndone> undo(fs::path worktree, fs::path data_dir, model::DiscardUndo handle,
                                std::vector<std::string> paths) {
  if (!is_store_id(handle.store))
    co_return std::unexpected(GitError::parse(fmt::format("not a discard store: {}", git::quoted(handle.store))));
  for (const auto& path : paths)
    if (auto ok = diff::check_path(path); !ok) co_return std::unexpected(ok.error());
  // A path named twice is compared, put back and counted once.
  {
    std::set<std::string> seen;
    std::erase_if(paths, [&](const std::string& path) { return !seen.insert(path).second; });
  }
  const fs::path store = root(data_dir) / handle.store;
  {
    std::error_code ec;
    if (!fs::is_directory(store, ec))
      co_return std::unexpected(GitError::failed("This discard can no longer be undone."));
  }

  const WriteGuard guard = co_await write_lock(worktree);

  struct Plan {
    fs::path canonical;
    std::vector<std::string> restore;
    std::uint32_t kept = 0;
  };
  auto planned = co_await blocking::run([&]() -> Result<Plan> {
    std::error_code ec;
    Plan plan;
    plan.canonical = fs::canonical(worktree, ec);
    if (ec) return std::unexpected(GitError::io(ec));

    std::FILE* file = std::fopen((store / "after.json").c_str(), "rbe");
    if (file == nullptr) return std::unexpected(changed());
    std::string text;
    char buffer[8192];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    const bool read_failed = std::ferror(file) != 0;
    std::fclose(file);
    if (read_failed) return std::unexpected(changed());
    auto state = read_undo_state(text);
    if (!state) return std::unexpected(changed());
    if (path_key(state->worktree) != path_key(plan.canonical) || state->tree != handle.tree)
      return std::unexpected(changed());
    for (const auto& path : paths)
      if (!state->files.contains(path)) return std::unexpected(changed());

    for (const auto& path : paths) {
      std::optional<std::string> on_disk = path;
      if (const auto raw = state->raw.find(path); raw != state->raw.end()) on_disk = hex_bytes(raw->second);
      if (!on_disk || !diff::check_path(*on_disk)) return std::unexpected(changed());
      auto now = fingerprint(plan.canonical, *on_disk);
      if (now && *now == state->files.at(path))
        plan.restore.push_back(std::move(*on_disk));
      else
        ++plan.kept;
    }
    return plan;
  });
  if (!planned) co_return std::unexpected(changed());
  if (!*planned) co_return std::unexpected(planned->error());

  const auto restored = static_cast<std::uint32_t>((*planned)->restore.size());
  auto done = co_await checkpoint::restore((*planned)->canonical, store, handle.tree, std::move((*planned)->restore));
  if (!done) co_return std::unexpected(done.error());
  co_return model::DiscardUndone{restored, (*planned)->kept};
}

namespace {

// The answer of a discard: the touched paths as the user sees them, and the undo handle once the
// record is written.
awaitable<model::DiscardResult> finish(std::optional<model::DiscardUndo> captured, fs::path worktree,
                                       fs::path data_dir, std::set<std::string> touched) {
  model::DiscardResult result;
  std::set<std::string> shown;
  for (const auto& path : touched) shown.insert(status::shown(path));
  result.paths.assign(shown.begin(), shown.end());
  auto undo = co_await finish_capture(std::move(captured), std::move(worktree), std::move(data_dir),
                                      std::vector<std::string>(touched.begin(), touched.end()));
  result.undo = std::move(undo);
  co_return result;
}

}  // namespace

Task<model::DiscardResult> discard(fs::path worktree, fs::path data_dir, std::vector<std::string> paths) {
  if (paths.empty()) co_return std::unexpected(GitError::failed("Select at least one file."));
  const WriteGuard guard = co_await write_lock(worktree);

  auto listing = co_await status::listing(worktree);
  if (!listing) co_return std::unexpected(listing.error());
  const status::ShownIndex index = status::shown_index(*listing);

  // Paths as git listed them: a name that is not UTF-8 reaches git, the store and the undo as the
  // bytes that name the file, never as the text the user saw.
  std::set<std::string> tracked;
  std::set<std::string> untracked;
  for (const auto& path : paths) {
    if (auto ok = diff::check_path(path); !ok) co_return std::unexpected(ok.error());
    const status::Listed* entry = status::find(index, path);
    if (entry == nullptr || !entry->unstaged) co_return std::unexpected(changed());
    switch (*entry->unstaged) {
      case model::ChangeKind::untracked:
        if (path.ends_with('/'))
          co_return std::unexpected(GitError::failed("A folder that holds another repository is not discarded here."));
        untracked.insert(entry->path);
        break;
      case model::ChangeKind::unmerged:
        co_return std::unexpected(GitError::failed("Resolve the conflicts before discarding here."));
      case model::ChangeKind::ignored:
        co_return std::unexpected(changed());
      default:
        // Restoring a gitlink leaves the submodule's checkout where it is: nothing would change.
        if (entry->submodule) co_return std::unexpected(submodule_refusal());
        tracked.insert(entry->path);
    }
  }

  auto captured = co_await capture(data_dir, worktree);

  if (!tracked.empty()) {
    auto restored = co_await write_locked(
        worktree, {"--literal-pathspecs", "restore", "--worktree", "--pathspec-from-file=-", "--pathspec-file-nul"},
        git::path_list(tracked));
    if (!restored) co_return std::unexpected(restored.error());
  }
  const std::vector<std::string> removed(untracked.begin(), untracked.end());
  for (std::size_t at = 0; at < removed.size(); at += clean_group) {
    Args args{"--literal-pathspecs", "clean", "-f", "-q", "--"};
    args.insert(args.end(), removed.begin() + at, removed.begin() + std::min(removed.size(), at + clean_group));
    auto cleaned = co_await write_locked(worktree, std::move(args));
    if (!cleaned) co_return std::unexpected(cleaned.error());
  }

  std::set<std::string> touched = std::move(tracked);
  touched.insert(untracked.begin(), untracked.end());
  auto result = co_await finish(std::move(captured), std::move(worktree), std::move(data_dir), std::move(touched));
  co_return result;
}

Task<model::DiscardResult> discard_all(fs::path worktree, fs::path data_dir) {
  const WriteGuard guard = co_await write_lock(worktree);

  auto listing = co_await status::listing(worktree);
  if (!listing) co_return std::unexpected(listing.error());
  if (!listing->head_oid)
    co_return std::unexpected(GitError::failed("There is no commit to go back to yet. Discard files one at a time."));
  auto busy = co_await commit::operation_in_progress(worktree);
  if (!busy) co_return std::unexpected(busy.error());
  if (*busy)
    co_return std::unexpected(
        GitError::failed("Finish or abort the merge, rebase, or cherry-pick before discarding everything."));

  std::set<std::string> touched;
  bool submodules_left = false;
  for (const auto& entry : listing->entries) {
    if (entry.unstaged == model::ChangeKind::ignored) continue;
    // The reset puts a submodule's recorded commit back into the index, but never moves the
    // submodule's own checkout: only a staged change of it is discarded.
    if (entry.submodule && !entry.staged) {
      submodules_left = true;
      continue;
    }
    touched.insert(entry.path);
    if (entry.original_path) touched.insert(*entry.original_path);
  }
  if (touched.empty())
    co_return std::unexpected(submodules_left ? submodule_refusal()
                                              : GitError::failed("There are no changes to discard."));

  auto captured = co_await capture(data_dir, worktree);

  if (auto safe = co_await reset::protect_reset_files(worktree, *listing->head_oid, false); !safe)
    co_return std::unexpected(safe.error());
  if (auto reset = co_await write_locked(worktree, {"reset", "-q", "--hard", "HEAD"}); !reset)
    co_return std::unexpected(reset.error());
  if (auto cleaned = co_await write_locked(worktree, {"clean", "-f", "-d", "-q"}); !cleaned)
    co_return std::unexpected(cleaned.error());

  auto result = co_await finish(std::move(captured), std::move(worktree), std::move(data_dir), std::move(touched));
  co_return result;
}

}  // namespace git::discard
