// The asynchronous half of the checkpoint store: running store commands, capture, comparison and
// restore.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "git/args.hpp"
#include "git/beneath.hpp"
#include "git/checkpoint.hpp"
#include "git/commit.hpp"
#include "git/concurrent.hpp"
#include "git/diff.hpp"
#include "git/show.hpp"
#include "runtime/on_strand.hpp"

namespace git::checkpoint {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// as_tuple makes each read answer (error, count) instead of throwing, so drain can tell end of
// file from other errors.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How a child ended and what it wrote.
struct Finished {
  os::ExitStatus status;
  std::string out;
  std::string err;
};

// An empty descriptor reads nothing. release() hands the descriptor to the stream, which then owns
// it.
awaitable<void> drain(os::Fd fd, std::string& into, int& error) {
  if (!fd) co_return;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    // The bytes of each read are kept before the error is looked at.
    into.append(buffer.data(), n);
    if (ec == asio::error::eof) co_return;
    // Only cancellation throws, so that finish sees it as an abandonment. Other read errors are
    // stored and end this reader quietly.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      // Both readers share one error slot, so a later failure overwrites an earlier one.
      error = ec.value();
      co_return;
    }
  }
}

// Reads both pipes to their end on one strand, so that a cancellation reaches the two readers from
// one thread at a time.
awaitable<void> drain_both(os::Child& child, std::string& out, std::string& err, int& error) {
  using namespace asio::experimental::awaitable_operators;
  auto together = [](os::Fd a, os::Fd b, std::string& out, std::string& err, int& error) -> awaitable<void> {
    // With &&, both readers must finish. An exception from one cancels the other and is rethrown.
    co_await (drain(std::move(a), out, error) && drain(std::move(b), err, error));
  };
  auto work = together(std::move(child.std_out()), std::move(child.std_err()), out, err, error);
  co_await runtime::on_strand(std::move(work));
}

// Starts `command` and waits for its end. An abandoned wait kills the child and waits until it has
// gone before the abandonment goes on, so that the caller's clean-up (the temporary index and its
// lock) never races a git that is still writing them.
awaitable<std::expected<Finished, os::ProcessError>> finish(os::Command command) {
  // Both streams are piped so that drain_both can read them. Without this the child's descriptors
  // would be empty and nothing would be captured.
  command.std_out(os::Stdio::Piped).std_err(os::Stdio::Piped);
  auto child = command.spawn();
  // A spawn failure is answered before any read.
  if (!child) co_return std::unexpected(child.error());

  Finished done;
  int read_error = 0;
  // Stays empty when the drain threw before the wait was reached.
  std::optional<std::expected<os::ExitStatus, os::ProcessError>> status;
  std::exception_ptr abandoned;
  try {
    co_await drain_both(*child, done.out, done.err, read_error);
    status = co_await child->wait();
  } catch (...) {
    abandoned = std::current_exception();
  }
  // Only a wait that answered an error is checked for cancellation, since a finished wait has a
  // real status.
  if (!abandoned && status && !*status) {
    // A wait that was cancelled answers an error instead of throwing; the child may still run.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      abandoned = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  }
  if (abandoned) {
    (void)child->kill(SIGKILL);
    // The cancellation state is reset, and throwing on cancellation is turned off, so that the
    // following wait for the killed child is not cut short too.
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await child->wait();
    // The original abandonment goes on only after the child has been reaped.
    std::rethrow_exception(abandoned);
  }
  // A read error wins over the exit status. Git's output may be partial in that case.
  if (read_error != 0)
    co_return std::unexpected(os::ProcessError{os::ProcessError::Kind::Io, command.program(), read_error});
  if (!*status) co_return std::unexpected(status->error());
  done.status = **status;
  co_return done;
}

// A process error without a code becomes EIO, so no error carries errno 0.
GitError process_io(const os::ProcessError& error) { return GitError::io_errno(error.code != 0 ? error.code : EIO); }

GitError exit_failure(const Finished& done) {
  std::string err = trimmed_text(done.err);
  // Git's trimmed standard error is the message. When it is empty, the exit status is named
  // instead.
  if (err.empty()) err = fmt::format("git exited with status {}", status_text(done.status));
  return GitError::failed(std::move(err));
}

// The raw NUL-terminated records of an output, without decoding.
std::set<std::string> raw_records(std::string_view output) {
  // A set, so duplicate records collapse and come out sorted.
  std::set<std::string> records;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    // Empty records are skipped. For example, "a\0\0b\0" gives {a, b}.
    if (end > start) records.emplace(output.substr(start, end - start));
    start = end + 1;
  }
  return records;
}

// Deletes what lies at `relative` below `worktree` unless it is a folder or absent. Reached one
// folder at a time without following links: the path may have been replaced since it was checked.
std::expected<void, GitError> delete_entry(const fs::path& worktree, const std::string& relative) {
  // The walk opens each parent folder in turn and reports a link on the way as `symlink`. That is
  // refused, because the listing no longer matches the disk.
  beneath::ParentWalk walk = beneath::open_parent(worktree, relative);
  switch (walk.state) {
    case beneath::ParentWalk::State::missing:
      return {};
    case beneath::ParentWalk::State::symlink:
      return std::unexpected(GitError::failed("The file list changed. Refresh and try again."));
    case beneath::ParentWalk::State::failed:
      return std::unexpected(GitError::io(walk.error));
    case beneath::ParentWalk::State::found:
      break;
  }
  struct stat info;
  // stat is taken relative to the opened parent without following the leaf, so a link at the leaf
  // is deleted itself and its target is left alone.
  if (::fstatat(walk.folder.get(), walk.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(GitError::io_errno(errno));
  }
  if (S_ISDIR(info.st_mode)) return {};
  // An entry removed between the stat and the unlink counts as deleted.
  if (::unlinkat(walk.folder.get(), walk.leaf.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(GitError::io_errno(errno));
  return {};
}

// The most paths one update-index or checkout-index run is given, which bounds each command line.
constexpr std::size_t checkout_group = 200;

}  // namespace

// `folder` only names the place in a spawn failure. Success answers standard output. Failure
// answers standard error through exit_failure.
Task<std::string> run(fs::path folder, os::Command command) {
  auto done = co_await finish(std::move(command));
  if (!done) co_return std::unexpected(spawn_failure(folder, done.error()));
  if (!done->status.success()) co_return std::unexpected(exit_failure(*done));
  co_return std::move(done->out);
}

Task<RepoPaths> repo(fs::path worktree) {
  // Both paths come back absolute, so they hold whatever folder a later command runs in.
  auto output = co_await run(worktree, read_command(worktree, {"rev-parse", "--path-format=absolute",
                                                               "--git-common-dir", "--git-path", "index"}));
  if (!output) co_return std::unexpected(output.error());
  co_return parse_repo_paths(*output);
}

Task<Args> filter_overrides(fs::path worktree) {
  auto done = co_await finish(read_command(
      worktree, {"config", "-z", "--name-only", "--get-regexp", "^filter\\..+\\.(clean|process)$"}));
  if (!done) co_return std::unexpected(process_io(done.error()));
  const auto code = done->status.code();
  // git config exits 1 when no key matches, which means there are no overrides. Any other code, or
  // an end by signal (no code), fails.
  if (!code || (*code != 0 && *code != 1)) co_return std::unexpected(GitError::failed("Could not read the filter drivers."));
  if (*code == 1) co_return Args{};
  co_return override_args(filter_drivers(done->out));
}

// The order matters. The temporary index starts as a copy of the repository's index, or is rebuilt
// from HEAD. Then special files are dropped, `add -A` records the disk, and write-tree answers the
// snapshot's tree id. The repository's own index is never written.
Task<std::string> capture(fs::path worktree, fs::path store) {
  auto paths = co_await repo(worktree);
  if (!paths) co_return std::unexpected(paths.error());

  // Checked out paths outside the sparse cone are not on disk; a snapshot would record them as
  // deleted. Any failure here means the setting is absent.
  auto sparse = co_await run(worktree, read_command(worktree, {"config", "--bool", "core.sparseCheckout"}));
  // Only the exact text "true" refuses. A failed or missing read goes on.
  if (sparse && trimmed_text(*sparse) == "true")
    co_return std::unexpected(GitError::failed("Checkpoints are not available in a sparse checkout."));

  std::error_code ec;
  for (const char* sub : {"info", "pack"}) {
    // `ec` stops the loop at the first folder that cannot be created.
    fs::create_directories(store / "objects" / sub, ec);
    if (ec) co_return std::unexpected(GitError::io(ec));
  }

  auto index_path = temp_index_path(store);
  if (!index_path) co_return std::unexpected(index_path.error());
  // The temporary index lives until capture returns. finish's kill-and-wait keeps git from still
  // writing it at that point.
  const TempIndex index(std::move(*index_path));

  auto copied = copy_index(paths->index, index.path());
  if (!copied) co_return std::unexpected(copied.error());
  auto overrides = co_await filter_overrides(worktree);
  if (!overrides) co_return std::unexpected(overrides.error());

  auto store_run = [&](Args args) {
    // The filter overrides come before each command's own arguments.
    Args full = *overrides;
    full.insert(full.end(), args.begin(), args.end());
    return run(worktree, store_command(worktree, store, paths->objects, index.path(), full));
  };

  // No copy of the index, or an index with hidden entries, is rebuilt from scratch.
  bool rebuild = !*copied;
  if (*copied) {
    auto listed = co_await store_run({"ls-files", "-v", "-z"});
    if (!listed) co_return std::unexpected(listed.error());
    // Hidden entries would keep their indexed content whatever lies on disk.
    rebuild = has_hidden_entries(*listed);
  }
  if (rebuild) {
    ::unlink(index.path().c_str());
    auto head = co_await store_run({"rev-parse", "--verify", "--quiet", "HEAD^{tree}"});
    // With an unborn HEAD the index stays empty, and `add` then records every file as new.
    if (head) {
      auto read = co_await store_run({"read-tree", "HEAD"});
      if (!read) co_return std::unexpected(read.error());
    }
  }

  // Something other than a file, link or folder at a tracked path (a FIFO, a socket, a device)
  // makes `add` fail for the whole snapshot. Such entries leave the snapshot's index, as git leaves
  // untracked ones out: the snapshot records them as absent.
  auto modified = co_await store_run({"ls-files", "-z", "--modified"});
  if (!modified) co_return std::unexpected(modified.error());
  std::vector<std::string> special;
  for (const std::string& path : raw_records(*modified)) {
    struct stat info;
    // Deleted tracked paths are also listed as modified. They fail lstat and are left for `add` to
    // record as deletions.
    if (::lstat((worktree / path).c_str(), &info) != 0) continue;  // gone, or below a file: a deletion
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode)) special.push_back(path);
  }
  for (std::size_t at = 0; at < special.size(); at += checkout_group) {
    Args args{"update-index", "--force-remove", "--"};
    // For example, 450 special paths go in three runs of 200, 200 and 50.
    args.insert(args.end(), special.begin() + at, special.begin() + std::min(special.size(), at + checkout_group));
    auto removed = co_await store_run(std::move(args));
    if (!removed) co_return std::unexpected(removed.error());
  }

  // -A records changes, deletions and untracked files that are not ignored, all into the temporary
  // index.
  auto added = co_await store_run({"add", "-A", "--", "."});
  if (!added) co_return std::unexpected(added.error());
  auto written = co_await store_run({"write-tree"});
  if (!written) co_return std::unexpected(written.error());
  std::string tree = trimmed_text(*written);
  // The id is checked before it leaves, so callers only ever get a well-formed tree id.
  if (auto ok = check_tree_id(tree); !ok) co_return std::unexpected(ok.error());
  co_return tree;
}

Task<std::vector<model::CommitFile>> changes(fs::path worktree, fs::path store, std::string from, std::string to) {
  // Both ids are checked before any git runs. Neither listing uses an index (nullopt).
  if (auto ok = check_tree_id(from); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_tree_id(to); !ok) co_return std::unexpected(ok.error());
  auto paths = co_await repo(worktree);
  if (!paths) co_return std::unexpected(paths.error());

  auto listing = [&](const char* kind) {
    return run(worktree, store_command(worktree, store, paths->objects, std::nullopt,
                                       {"diff-tree", "-r", "-M", kind, "-z", from, to, "--"}));
  };
  // The two listings run at once and differ only in their kind flag. The names are checked before
  // the counts.
  auto [names, counts] = co_await concurrent::both(listing("--name-status"), listing("--numstat"));
  if (!names) co_return std::unexpected(names.error());
  if (!counts) co_return std::unexpected(counts.error());
  auto files = show::parse_name_status(*names);
  if (!files) co_return std::unexpected(files.error());
  auto stats = commit::parse_numstat(*counts);
  if (!stats) co_return std::unexpected(stats.error());
  // with_counts joins the per-file line counts onto the name-status records.
  co_return show::with_counts(std::move(*files), std::move(*stats));
}

Task<model::FileDiff> file_patch(fs::path worktree, fs::path store, std::string from, std::string to,
                                 std::string path, std::optional<std::string> former_path) {
  if (auto ok = check_tree_id(from); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_tree_id(to); !ok) co_return std::unexpected(ok.error());
  if (auto ok = diff::check_path(path); !ok) co_return std::unexpected(ok.error());
  if (former_path)
    if (auto ok = diff::check_path(*former_path); !ok) co_return std::unexpected(ok.error());
  // Without its object folder git finds no repository and takes the two ids for two files to
  // compare, answering its usage text.
  std::error_code ec;
  // Only the object folder is tested. The store may still lack objects, which git then reports
  // itself.
  if (!fs::is_directory(store / "objects", ec)) co_return std::unexpected(GitError::failed(std::string(no_store_text)));
  auto paths = co_await repo(worktree);
  if (!paths) co_return std::unexpected(paths.error());

  // --literal-pathspecs keeps `path` from being read as a pattern. --no-ext-diff and --no-textconv
  // keep git from replacing the raw content with a tool's view or a text conversion.
  Args args{"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "-M", from, to, "--", path};
  // The former path follows `path`, so that -M can pair them as a rename.
  if (former_path) args.push_back(*former_path);
  auto output = co_await run(worktree, store_command(worktree, store, paths->objects, std::nullopt, args));
  if (!output) co_return std::unexpected(output.error());
  co_return diff::from_patch(*output);
}

Task<void> restore(fs::path worktree, fs::path store, std::string tree, std::vector<std::string> paths) {
  // Every id and path is checked before any git runs.
  if (auto ok = check_tree_id(tree); !ok) co_return std::unexpected(ok.error());
  for (const auto& path : paths)
    if (auto ok = diff::check_path(path); !ok) co_return std::unexpected(ok.error());
  auto repo_paths = co_await repo(worktree);
  if (!repo_paths) co_return std::unexpected(repo_paths.error());

  auto index_path = temp_index_path(store);
  if (!index_path) co_return std::unexpected(index_path.error());
  const TempIndex index(std::move(*index_path));
  auto overrides = co_await filter_overrides(worktree);
  if (!overrides) co_return std::unexpected(overrides.error());

  auto store_run = [&](Args args) {
    Args full = *overrides;
    full.insert(full.end(), args.begin(), args.end());
    return run(worktree, store_command(worktree, store, repo_paths->objects, index.path(), full));
  };

  // read-tree fills only the temporary index. The worktree is not touched until checkout-index.
  auto read = co_await store_run({"read-tree", tree});
  if (!read) co_return std::unexpected(read.error());
  auto listed = co_await store_run({"ls-files", "-z"});
  if (!listed) co_return std::unexpected(listed.error());
  const std::set<std::string> in_tree = raw_records(*listed);

  std::vector<std::string> to_checkout;
  std::vector<std::string> to_delete;
  // The paths are moved out. For example, with a tree holding a.txt and paths {a.txt, new.txt},
  // a.txt is written from the tree and new.txt is deleted.
  for (auto& path : paths) (in_tree.contains(path) ? to_checkout : to_delete).push_back(std::move(path));

  for (std::size_t at = 0; at < to_checkout.size(); at += checkout_group) {
    // -f overwrites files that are already on disk.
    Args args{"checkout-index", "-f", "--"};
    const std::size_t end = std::min(to_checkout.size(), at + checkout_group);
    args.insert(args.end(), to_checkout.begin() + at, to_checkout.begin() + end);
    auto written = co_await store_run(std::move(args));
    if (!written) co_return std::unexpected(written.error());
  }
  // Deletions come after all checkouts. The first failure stops the loop, and the changes made
  // before it stay.
  for (const auto& path : to_delete)
    if (auto ok = delete_entry(worktree, path); !ok) co_return std::unexpected(ok.error());
  co_return Result<void>{};
}

}  // namespace git::checkpoint
