#pragma once

// Bringing repositories and worktrees into being: linked worktrees for a branch or a pull request,
// worktrees re-created at their old place after their folder went away, and clones published under
// their final name only once git has finished, with the registry through which a running clone is
// cancelled.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "model/branches.hpp"
#include "model/json/declare.hpp"
#include "model/project.hpp"
#include "runtime/sync.hpp"

namespace git::projects {

namespace fs = std::filesystem;

// Why a clone or a worktree creation was refused; written as a bare JSON string of its word.
enum class ProjectError : std::uint8_t {
  invalid_url,
  invalid_destination,
  destination_exists,
  invalid_branch,
  branch_exists,
  branch_in_use,
  invalid_base,
  cancelled,
  authentication,
  network,
  git_unavailable,
  busy,
  failed,
};

// The JSON word ("invalidUrl", ...).
std::string_view word(ProjectError error);
std::string to_json(ProjectError error);

// ---- Clone addresses and destinations ----

// The public GitHub host, whose short forms ("owner/name", "github.com/owner/name") are expanded.
inline constexpr std::string_view github_host = "github.com";

// The address to clone: scp-like and short forms turned into URLs; only ssh, https and http with a
// host, no password, a user name only with ssh, every path segment made of ASCII letters, digits,
// ".", "_" and "-"; GitHub addresses reduced to "/owner/name.git". invalidUrl otherwise.
std::expected<std::string, ProjectError> normalize_url(std::string_view text);

// The canonical `parent` joined with `name`. invalidDestination for a bad name (empty, white space
// at either end, leading "-", "." or "..", a control character, "/" or "\") or a parent that is not
// an absolute existing folder; destinationExists when anything (a dangling link too) is there.
std::expected<fs::path, ProjectError> destination(const std::optional<fs::path>& parent, std::string_view name);

// Moves the finished clone `from` to `to` with an exclusive rename that never replaces anything:
// destinationExists when something is at `to`, failed for other errors, invalidDestination for a
// path the system cannot take.
std::expected<void, ProjectError> publish(const fs::path& from, const fs::path& to);

// ---- Clone progress ----

// The progress one line of git's clone output announces, if any: "Receiving objects:",
// "Resolving deltas:" or "Updating files:" followed by a percentage from 0 to 100.
std::optional<model::CloneProgress> parse_progress(std::string_view line);

// Reads git's error output during a clone: splits it into lines at line feeds and carriage returns
// (git redraws its progress line with the latter), reports progress, and remembers what the lines
// say about a failure (authentication, network; the last such line wins).
class ProgressReader {
 public:
  static constexpr std::size_t max_line = 4096;

  explicit ProgressReader(std::function<void(const model::CloneProgress&)> on_progress)
      : on_progress_(std::move(on_progress)) {}

  void feed(std::string_view bytes);
  // The last line, when the output did not end with a line end.
  void finish();
  // What a failing git's output points to; `failed` when no line said.
  ProjectError failure() const { return failure_; }

 private:
  void line_done();

  std::function<void(const model::CloneProgress&)> on_progress_;
  std::string line_;
  ProjectError failure_ = ProjectError::failed;
};

// ---- Clone jobs ----

struct CancelState {
  bool cancelled = false;
  bool ended = false;  // the job was unregistered
  bool operator==(const CancelState&) const = default;
};

// The receiving end of one clone's cancellation flag.
class CancelSignal {
 public:
  explicit CancelSignal(runtime::Watch<CancelState>::Receiver receiver) : receiver_(std::move(receiver)) {}
  bool cancelled() { return receiver_.get().cancelled; }
  // Completes at the next change: a cancel, or the end of the job.
  boost::asio::awaitable<void> changed();

 private:
  runtime::Watch<CancelState>::Receiver receiver_;
};

// The running clones of the application, by the ids their callers chose.
class CloneJobs {
 public:
  static constexpr std::size_t max_id_bytes = 128;

  // Registers `id`; busy for an empty or too long id or one that is running.
  std::expected<CancelSignal, ProjectError> start(std::string_view id);
  // Unregisters `id`; whoever still waits on its signal sees the end.
  void finish(std::string_view id);
  // Asks the clone `id` to stop; an id that is not running is ignored.
  void cancel(std::string_view id);

 private:
  std::mutex mutex_;
  std::map<std::string, runtime::Watch<CancelState>, std::less<>> jobs_;
};

// ---- Cloning ----

using ProgressSink = std::function<void(const model::CloneProgress&)>;

// Runs git's clone of `url` (already normalised) into `temp_folder`/"repository" in its own process
// group, reporting progress; a cancel kills the whole group. The failure kind comes from git's
// output (authentication, network) or is failed; gitUnavailable when git cannot be found.
boost::asio::awaitable<std::expected<void, ProjectError>> clone_to(std::string url, fs::path temp_folder,
                                                                   ProgressSink on_progress, CancelSignal& cancel);

// A registered clone after its address was normalised: waits for the destination's write lock,
// clones into a hidden temporary folder beside the destination, publishes it and answers the path.
// The temporary folder is removed on every way out.
boost::asio::awaitable<std::expected<std::string, ProjectError>> clone_into(std::string url,
                                                                            std::optional<fs::path> parent,
                                                                            std::string name, ProgressSink on_progress,
                                                                            CancelSignal& cancel);

// The whole clone: registers `id` in `jobs`, normalises `url`, clones and unregisters the job before
// it answers.
boost::asio::awaitable<std::expected<std::string, ProjectError>> clone_repository(CloneJobs& jobs, std::string id,
                                                                                 std::string url,
                                                                                 std::optional<fs::path> parent,
                                                                                 std::string name,
                                                                                 ProgressSink on_progress);

// ---- Worktree creation ----

enum class Forge : std::uint8_t { github, gitlab };

// The pull request a new worktree reviews.
struct RequestSource {
  std::string remote;  // the forge remote's name
  Forge forge = Forge::github;
  std::uint64_t number = 0;
};

// Creates the ".worktrees" folder of the main worktree when `parent` names it and it is missing.
boost::asio::awaitable<std::expected<void, ProjectError>> prepare_inside_worktree_parent(fs::path repository,
                                                                                        fs::path parent);

// Creates the worktree; the caller holds the repository's exclusive write lock.
boost::asio::awaitable<std::expected<std::string, ProjectError>> create_worktree_locked(
    std::optional<RequestSource> source, fs::path repository, model::CreateWorktreeInput input);

// The same under the repository's exclusive write lock.
boost::asio::awaitable<std::expected<std::string, ProjectError>> create_worktree_from(
    std::optional<RequestSource> source, fs::path repository, model::CreateWorktreeInput input);

// A worktree on a new branch that starts at the head of the input's request on the forge remote
// `remote`. invalidBase, before any git runs, for a request number that is absent or 0, an existing
// branch asked for, or a remote name that cannot be an argument.
boost::asio::awaitable<std::expected<std::string, ProjectError>> create_request_worktree(
    fs::path repository, model::CreateWorktreeInput input, std::string remote, Forge forge);

// The parent folder and the name of a worktree path, both valid UTF-8, the name a plain one;
// invalidDestination otherwise.
std::expected<std::pair<fs::path, std::string>, ProjectError> split_worktree_path(const fs::path& worktree);

// Re-creates the worktree whose folder is gone at exactly `worktree`, on the existing local
// `branch`, under the repository's exclusive write lock. A stale entry git still lists for the path
// is dropped first; one that is locked, or whose folder is there, is destinationExists. A path
// whose canonical form differs (a parent reached through a link) is invalidDestination.
boost::asio::awaitable<std::expected<std::string, ProjectError>> restore_worktree(fs::path repository,
                                                                                 fs::path worktree,
                                                                                 std::string branch);

}  // namespace git::projects

template <>
struct json::Enum<git::projects::ProjectError> {
  static constexpr std::string_view name = "ProjectError";
  static constexpr std::array<std::string_view, 13> words{
      "invalidUrl",   "invalidDestination", "destinationExists", "invalidBranch",  "branchExists",
      "branchInUse",  "invalidBase",        "cancelled",         "authentication", "network",
      "gitUnavailable", "busy",             "failed"};
};
