// The asynchronous half of cloning and worktree creation.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "git/args.hpp"
#include "git/branch_safety.hpp"
#include "git/error.hpp"
#include "git/locks.hpp"
#include "git/projects.hpp"
#include "git/runner.hpp"
#include "git/worktree_list.hpp"
#include "runtime/on_strand.hpp"

namespace git::projects {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Completions come back as (error, value) instead of throwing, so watch_clone can tell end of
// output from a read failure itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Waits for `op` unless the clone is cancelled first (or its job ends): empty then, and `op` is
// abandoned. Both waits run on one strand.
template <class T>
awaitable<std::optional<T>> unless_cancelled(awaitable<T> op, CancelSignal& cancel) {
  using namespace asio::experimental::awaitable_operators;
  // The value's alternative comes second: the result must be default-constructible.
  auto race = [](awaitable<T> op, CancelSignal& cancel) -> awaitable<std::variant<std::monostate, T>> {
    // The || operator waits for whichever side finishes first and cancels the other. The signal's
    // side yields monostate, so index 0 means the signal changed first.
    co_return co_await (cancel.changed() || std::move(op));
  };
  auto outcome = co_await runtime::on_strand(race(std::move(op), cancel));
  if (outcome.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(outcome));
}

// A folder removed with everything in it when dropped.
class TempFolder {
 public:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Removal failures are swallowed, and a folder that no longer exists is no error.
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A hidden folder ".torva-clone-XXXXXX" (six random letters and digits) made inside `parent`.
std::expected<fs::path, ProjectError> make_temp_folder(const fs::path& parent) {
  // 62 letters and digits; each random byte picks one by remainder.
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    std::array<std::uint8_t, 6> bytes;
    // Without random bytes no name can be made, so the destination is reported as unusable.
    if (!base::random_bytes(bytes)) return std::unexpected(ProjectError::invalid_destination);
    std::string name = ".torva-clone-";
    for (std::uint8_t b : bytes) name.push_back(alphabet[b % alphabet.size()]);
    fs::path path = parent / name;
    // mkdir creates the folder only if the name is free, so two clones never share one. Mode 0700
    // limits it to the user while git fills it.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // A taken name is retried with fresh bytes; any other error ends the attempt.
    if (errno != EEXIST) return std::unexpected(ProjectError::invalid_destination);
  }
}

// Git's error output, read until git closes it; a read failure ends the reading (closing the pipe,
// so that git cannot block on it).
awaitable<std::expected<os::ExitStatus, os::ProcessError>> watch_clone(os::Child& child, ProgressReader& reader,
                                                                        bool& read_failed) {
  {
    // The child's error pipe is moved into the stream, which closes it when this block ends,
    // before the wait below.
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, child.std_err().release());
    std::array<char, 1024> chunk;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
      // Bytes that arrive together with an error or end of file are still fed; n may be zero.
      reader.feed(std::string_view(chunk.data(), n));
      if (ec == asio::error::eof) {
        reader.finish();
        break;
      }
      // Cancellation coming from the race in unless_cancelled is passed on as an exception, not
      // counted as a read failure.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        read_failed = true;
        break;
      }
    }
  }
  // Git's exit is awaited only after its error pipe has been closed.
  co_return co_await child.wait();
}

}  // namespace

awaitable<void> CancelSignal::changed() { co_await receiver_.changed(); }

awaitable<std::expected<void, ProjectError>> clone_to(std::string url, fs::path temp_folder, ProgressSink on_progress,
                                                      CancelSignal& cancel) {
  os::Command command("git");
  // "--" keeps an address from being read as an option.
  command.args({"-c", "core.quotepath=false", "clone", "--progress", "--", url, (temp_folder / "repository").string()});
  command.current_dir(temp_folder);
  // No terminal prompt for credentials, a no-op editor, and the C locale, so git's progress text
  // reads the same for every user.
  command.env("GIT_TERMINAL_PROMPT", "0").env("GIT_EDITOR", "true").env("LC_ALL", "C");
  // Inherited repository variables would otherwise steer git to another repository or index.
  command.env_remove("GIT_DIR").env_remove("GIT_WORK_TREE").env_remove("GIT_INDEX_FILE").env_remove("GIT_OPTIONAL_LOCKS");
  command.std_in(os::Stdio::Null).std_out(os::Stdio::Null).std_err(os::Stdio::Piped);
  // A process group of its own lets cancellation kill git's helpers along with git, and
  // kill_on_drop covers an early return.
  command.own_process_group(true).kill_on_drop(true);
  auto child = command.spawn();
  // Only a missing git program is reported as git_unavailable; every other spawn failure is
  // reported as failed.
  if (!child)
    co_return std::unexpected(child.error().kind == os::ProcessError::Kind::NotFound ? ProjectError::git_unavailable
                                                                                      : ProjectError::failed);

  ProgressReader reader(std::move(on_progress));
  bool read_failed = false;
  auto ended = co_await unless_cancelled(watch_clone(*child, reader, read_failed), cancel);
  // Empty means the cancellation won the race. The child is killed and then waited for, so it is
  // reaped before the answer.
  if (!ended) {
    // Git and everything it started (transport helpers, index-pack) go together.
    (void)child->kill_group(SIGKILL);
    (void)co_await child->wait();
    co_return std::unexpected(ProjectError::cancelled);
  }
  // The wait itself failed, so there is no exit status to judge.
  if (!*ended) co_return std::unexpected(ProjectError::failed);
  // A broken read leaves the reader with incomplete output, so reader.failure() classifies only an
  // error output that was read to its end.
  if (!(*ended)->success()) co_return std::unexpected(read_failed ? ProjectError::failed : reader.failure());
  co_return std::expected<void, ProjectError>{};
}

awaitable<std::expected<std::string, ProjectError>> clone_into(std::string url, std::optional<fs::path> parent,
                                                               std::string name, ProgressSink on_progress,
                                                               CancelSignal& cancel) {
  // The destination is checked before any lock is taken or folder made.
  auto target = destination(parent, name);
  if (!target) co_return std::unexpected(target.error());

  // Clones into one destination wait for each other; the later one then finds it taken.
  auto guard = co_await unless_cancelled(write_lock(*target), cancel);
  // The signal is checked again because it may have changed just as the lock came free.
  if (!guard || cancel.cancelled()) co_return std::unexpected(ProjectError::cancelled);

  // The temporary folder is made in the destination's parent, not in a system temporary folder.
  auto made = make_temp_folder(target->parent_path());
  if (!made) co_return std::unexpected(made.error());
  // From here on, every return removes the temporary folder and whatever is left in it, success
  // included.
  const TempFolder temp(std::move(*made));

  // A first stage is reported before git has printed anything.
  if (on_progress) on_progress(model::CloneProgress{model::CloneStage::connecting, std::nullopt});
  if (auto cloned = co_await clone_to(url, temp.path(), on_progress, cancel); !cloned)
    co_return std::unexpected(cloned.error());
  // A cancellation that arrives after git has finished still wins, before anything is published.
  if (cancel.cancelled()) co_return std::unexpected(ProjectError::cancelled);
  if (auto published = publish(temp.path() / "repository", *target); !published)
    co_return std::unexpected(published.error());
  // The destination now exists, so its common-folder cache entry is dropped.
  forget_common_dir(*target);
  co_return base::lossy_utf8(target->string());
}

awaitable<std::expected<std::string, ProjectError>> clone_repository(CloneJobs& jobs, std::string id, std::string url,
                                                                     std::optional<fs::path> parent, std::string name,
                                                                     ProgressSink on_progress) {
  // Registering the id gives this clone its cancel signal; a failed start returns before any work
  // is done.
  auto signal = jobs.start(id);
  if (!signal) co_return std::unexpected(signal.error());
  // Unregistered only after everything else is cleaned up, so the id is free once this answers.
  struct Finish {
    CloneJobs& jobs;
    std::string id;
    // Runs on every return, after clone_into has already let go of its guard and temporary folder.
    ~Finish() { jobs.finish(id); }
  } finish{jobs, id};

  // The URL is normalised before it reaches git, and a rejected one ends the job here.
  auto normalized = normalize_url(url);
  if (!normalized) co_return std::unexpected(normalized.error());
  co_return co_await clone_into(std::move(*normalized), std::move(parent), std::move(name), std::move(on_progress),
                                *signal);
}

// ---- Worktree creation ----

awaitable<std::expected<void, ProjectError>> prepare_inside_worktree_parent(fs::path repository, fs::path parent) {
  using Done = std::expected<void, ProjectError>;
  std::error_code ec;
  // An existing parent needs nothing.
  if (fs::is_directory(parent, ec)) co_return Done{};
  std::string text = parent.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  const fs::path folder(text);
  // Any other parent (empty, relative or differently named) is left for the destination check to
  // judge.
  if (text.empty() || !folder.is_absolute() || folder.filename() != ".worktrees") co_return Done{};

  // The folder holding ".worktrees" must resolve; if it does not, the destination is invalid.
  const fs::path holder = fs::canonical(folder.parent_path(), ec);
  if (ec) co_return std::unexpected(ProjectError::invalid_destination);
  auto worktrees = co_await worktree::list(repository);
  if (!worktrees) co_return std::unexpected(ProjectError::failed);
  if (worktrees->empty()) co_return Done{};
  // Git lists the main worktree first.
  const fs::path main = fs::canonical(worktrees->front().path, ec);
  // Only the main worktree's own ".worktrees" folder is made on demand.
  if (ec || main != holder) co_return Done{};
  // Only the last level is made: mkdir fails if the holder has gone or if the folder appeared in
  // the meantime.
  if (::mkdir(folder.c_str(), 0777) != 0) co_return std::unexpected(ProjectError::invalid_destination);
  co_return Done{};
}

awaitable<std::expected<std::string, ProjectError>> create_worktree_locked(std::optional<RequestSource> source,
                                                                           fs::path repository,
                                                                           model::CreateWorktreeInput input) {
  if (auto ready = co_await prepare_inside_worktree_parent(repository, input.parent); !ready)
    co_return std::unexpected(ready.error());
  auto target = destination(fs::path(input.parent), input.name);
  if (!target) co_return std::unexpected(target.error());

  // Surrounding whitespace is dropped before any check.
  const std::string branch(base::trim(input.branch));
  if (!args::check_name(branch)) co_return std::unexpected(ProjectError::invalid_branch);
  // Git rejects a malformed full branch reference here.
  auto well_formed = co_await read(repository, {"check-ref-format", "refs/heads/" + branch});
  if (!well_formed) co_return std::unexpected(ProjectError::invalid_branch);
  auto found = co_await read(repository, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
  // Any failure of show-ref, not only a missing branch, counts as the branch not existing.
  const bool exists = found.has_value();
  if (input.new_branch && exists) co_return std::unexpected(ProjectError::branch_exists);
  if (!input.new_branch) {
    if (!exists) co_return std::unexpected(ProjectError::invalid_branch);
    auto worktrees = co_await worktree::list(repository);
    if (!worktrees) co_return std::unexpected(ProjectError::failed);
    // An existing branch that is already checked out in some worktree cannot be checked out again.
    for (const auto& w : *worktrees)
      if (w.branch == branch) co_return std::unexpected(ProjectError::branch_in_use);
  }

  std::optional<std::string> review_ref;
  if (source) {
    const std::string head_ref = switch_::pull_request_head_ref(source->forge == Forge::gitlab, source->number);
    review_ref = switch_::pull_request_tracking_ref(source->remote, source->number);
    // The request's head is fetched into its own tracking ref. "+" lets that ref be overwritten
    // when the request was force-pushed, and "--" keeps the remote from being read as an option.
    auto fetched =
        co_await write_locked(repository, {"fetch", "--no-tags", "--", source->remote, "+" + head_ref + ":" + *review_ref});
    if (!fetched) co_return std::unexpected(ProjectError::failed);
  }

  // Example: a new branch for a request starts at the fetched tracking ref, a plain new branch
  // starts at input.base, and an existing branch starts at refs/heads/<branch>.
  const std::string start = input.new_branch ? review_ref.value_or(input.base) : "refs/heads/" + branch;
  // "^{commit}" peels a tag to its commit, and "--end-of-options" keeps a base that begins with
  // "-" from being read as an option.
  auto commit = co_await read(repository, {"rev-parse", "--verify", "--end-of-options", start + "^{commit}"});
  if (!commit) co_return std::unexpected(ProjectError::invalid_base);
  // The commit id is fixed now, so the worktree starts at what was checked even if the ref moves
  // afterwards.
  const std::string oid = trimmed_text(*commit);

  const std::string path = target->string();
  // Paths that are not valid UTF-8 are refused, because the path is returned as text.
  if (base::lossy_utf8(path) != path) co_return std::unexpected(ProjectError::invalid_destination);
  // Creating the folder here turns an existing one into destination_exists instead of a git error.
  if (::mkdir(path.c_str(), 0777) != 0)
    co_return std::unexpected(errno == EEXIST ? ProjectError::destination_exists : ProjectError::invalid_destination);

  // A new branch is created at the resolved commit; an existing branch is checked out as it is.
  Args add = input.new_branch ? Args{"worktree", "add", "-b", branch, "--", path, oid}
                              : Args{"worktree", "add", "--", path, branch};
  if (auto added = co_await write_locked(repository, std::move(add)); !added) {
    ::rmdir(path.c_str());  // only when git left it empty
    co_return std::unexpected(ProjectError::failed);
  }
  // The new worktree folder now exists, so its cached common folder is dropped.
  forget_common_dir(*target);
  co_return path;
}

awaitable<std::expected<std::string, ProjectError>> create_worktree_from(std::optional<RequestSource> source,
                                                                         fs::path repository,
                                                                         model::CreateWorktreeInput input) {
  // The exclusive repository lock keeps every check and write below together, with no other writer
  // of this repository in between.
  const WriteGuard guard = co_await write_lock_repo(repository);
  co_return co_await create_worktree_locked(std::move(source), std::move(repository), std::move(input));
}

awaitable<std::expected<std::string, ProjectError>> create_request_worktree(fs::path repository,
                                                                            model::CreateWorktreeInput input,
                                                                            std::string remote, Forge forge) {
  // A missing request number counts as 0 and is refused. So are a request worktree on an existing
  // branch and a remote name that fails the name check.
  const std::uint64_t number = input.request_number.value_or(0);
  if (number == 0 || !input.new_branch || !args::check_name(remote))
    co_return std::unexpected(ProjectError::invalid_base);
  RequestSource source{std::move(remote), forge, number};
  auto created = co_await create_worktree_from(std::move(source), std::move(repository), std::move(input));
  co_return created;
}

std::expected<std::pair<fs::path, std::string>, ProjectError> split_worktree_path(const fs::path& worktree) {
  const std::unexpected<ProjectError> invalid{ProjectError::invalid_destination};
  const fs::path name = worktree.filename();
  // Example: "/a/b/" has an empty last component and "/a/.." ends in ".."; both are refused.
  if (name.empty() || name == "." || name == "..") return invalid;
  const fs::path parent = worktree.parent_path();
  // Both halves must come through the UTF-8 round trip unchanged.
  if (base::lossy_utf8(name.native()) != name.native() || base::lossy_utf8(parent.native()) != parent.native()) return invalid;
  return std::pair{parent, name.native()};
}

awaitable<std::expected<std::string, ProjectError>> restore_worktree(fs::path repository, fs::path worktree,
                                                                     std::string branch) {
  // The path is split before any lock is taken, so a malformed one costs no wait.
  auto place = split_worktree_path(worktree);
  if (!place) co_return std::unexpected(place.error());
  auto& [parent, name] = *place;

  const WriteGuard guard = co_await write_lock_repo(repository);
  if (auto ready = co_await prepare_inside_worktree_parent(repository, parent); !ready)
    co_return std::unexpected(ready.error());
  auto target = destination(parent, name);
  if (!target) co_return std::unexpected(target.error());
  // The worktree comes back exactly where it was, or not at all.
  if (path_key(*target) != path_key(worktree)) co_return std::unexpected(ProjectError::invalid_destination);

  // An entry git still lists for this path is replaced only when it is unlocked and its folder is
  // gone; otherwise something is already there.
  auto worktrees = co_await worktree::list(repository);
  if (!worktrees) co_return std::unexpected(ProjectError::failed);
  const auto listed = std::find_if(worktrees->begin(), worktrees->end(), [&](const model::Worktree& w) {
    return path_key(fs::path(w.path)) == path_key(*target);
  });
  if (listed != worktrees->end()) {
    if (listed->locked || !branch_deletion::folder_is_gone(*listed))
      co_return std::unexpected(ProjectError::destination_exists);
    // Git's stale entry for the folder would refuse the new one.
    auto dropped = co_await write_locked(repository, {"worktree", "remove", "--", listed->path});
    if (!dropped) co_return std::unexpected(ProjectError::failed);
  }

  // The worktree is restored on its existing branch, with no base, no new branch and no request.
  model::CreateWorktreeInput input{parent.string(), name, std::move(branch), "", false, std::nullopt};
  // create_worktree_locked is called directly because this task already holds the repository guard
  // and must not ask for a second one.
  auto restored = co_await create_worktree_locked(std::nullopt, std::move(repository), std::move(input));
  if (!restored) co_return std::unexpected(restored.error());
  // The created path is returned as UTF-8 text.
  co_return base::lossy_utf8(*restored);
}

}  // namespace git::projects
