/*
 * Detects an iOS project in an open repository's worktree and starts a run of it on a device in a
 * terminal. detect_ios_project runs detection on the runtime's blocking pool.
 * start_device_run_reporting checks that the path is open, detects the project, reads the run
 * profile keyed by the repository's common git directory, reads the branch and HEAD commit, builds
 * the run script and starts it from a blocking thread after checking that the worktree is not
 * being removed. start_device_run wraps it with a sink that, when the agent services exist,
 * records a successful run's install with the device previews.
 */
#include "commands/agents/ios.hpp"

#include <cctype>
#include <utility>

#include "agent/services/agent_services.hpp"
#include "base/clock.hpp"
#include "base/epoch.hpp"
#include "base/text.hpp"
#include "commands/core.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"
#include "git/error.hpp"
#include "git/request.hpp"
#include "git/runner.hpp"
#include "runtime/runtime.hpp"
#include "workspace/ios_project.hpp"
#include "workspace/run_profiles.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runs = workspace::runs;
using model::IosProject;

// A worktree with no project answers an empty optional, not a failure.
asio::awaitable<std::expected<std::optional<IosProject>, std::string>> detect_ios_project(const Core& core,
                                                                                          const shell::App& app,
                                                                                          std::string path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The worktree used is the one check_open answers, not the raw path.
  auto detecting = app.runtime().spawn_blocking([worktree = std::move(*open)] { return runs::detect(worktree); });
  auto project = co_await std::move(detecting);
  // A failure of the blocking task itself is turned into text by err.
  if (!project) co_return std::unexpected(err(std::move(project.error())));
  co_return std::move(*project);
}

asio::awaitable<std::expected<model::TerminalInfo, std::string>> start_device_run_reporting(
    const Core& core, fs::path path, std::string device_id, std::uint16_t cols, std::uint16_t rows,
    InstallSink installs) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  const fs::path worktree = std::move(*open);

  // Detection reads a few small files; it runs in this task, before anything else is asked.
  auto project = runs::detect(worktree);
  // Unlike detect_ios_project, a missing project is a failure here, since there is nothing to run.
  if (!project) co_return std::unexpected("This worktree has no iOS project.");

  // Keying the profile by the common git directory gives every worktree of one repository the same
  // run profile.
  auto asking_common = git::common_dir(worktree);
  auto common = co_await std::move(asking_common);
  if (!common) co_return std::unexpected(err(std::move(common.error())));
  auto reading =
      git::blocking::run([data = core.data_dir, key = fs::path(std::move(*common))] { return runs::get(data, key); });
  auto profile = co_await std::move(reading);
  // Two layers: the outer failure belongs to the blocking run and goes through err; the inner one
  // is the profile read's own text, answered as is.
  if (!profile) co_return std::unexpected(err(std::move(profile.error())));
  if (!*profile) co_return std::unexpected(std::move(profile->error()));

  auto asking_branch = git::request::current_branch(worktree);
  auto branch = co_await std::move(asking_branch);
  if (!branch) co_return std::unexpected(err(std::move(branch.error())));
  auto asking_head = git::read(worktree, {"rev-parse", "HEAD"});
  auto head = co_await std::move(asking_head);
  if (!head) co_return std::unexpected(err(std::move(head.error())));
  // git prints the hash followed by a newline; both ends are trimmed so the recorded commit
  // carries no whitespace.
  std::string commit = base::lossy_utf8(*head);
  while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();
  while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.front()))) commit.erase(commit.begin());

  // The script takes the profile's run settings together with the detected project, the device's
  // udid and a derived-data folder worked out from the data directory and the worktree.
  auto script = runs::script({.worktree = worktree,
                              .project = *project,
                              .udid = device_id,
                              .derived_data = runs::derived_data(core.data_dir, worktree)},
                             (*profile)->run);
  // For a scheme "App" the terminal is titled "Run · App".
  workspace::terminal::TerminalRun run{.title = "Run · " + project->scheme,
                                         .script = std::move(script.text),
                                         .environment = std::move(script.env),
                                         .on_exit = {}};
  // The exit hook is set only when there is a sink and the project names a bundle id; otherwise
  // on_exit stays empty and nothing is recorded.
  if (installs && project->bundle_id) {
    run.on_exit = [installs = std::move(installs),
                   install = RunInstall{.device_id = device_id,
                                        .bundle_id = *project->bundle_id,
                                        .worktree = base::lossy_utf8(worktree.native()),
                                        .branch = std::move(*branch),
                                        .commit = std::move(commit)}](std::optional<std::uint32_t> code) {
      // A disengaged optional compares unequal to 0, so a run with no exit code records nothing;
      // only an exit code of exactly 0 goes on.
      if (code != 0u) return;
      // The captured record is copied on each call, and installed_at is stamped at exit time in
      // milliseconds since the epoch.
      RunInstall made = install;
      made.installed_at = static_cast<std::int64_t>(base::epoch_ms(base::SystemClock::instance().system_now()));
      installs(std::move(made));
    };
  }

  // The removal check runs on the same blocking thread right before the start, so a worktree whose
  // removal began after check_open starts no terminal. core is captured by reference and must
  // outlive the task.
  auto starting = git::blocking::run(
      [&core, worktree, run = std::move(run), cols, rows]() mutable -> std::expected<model::TerminalInfo, std::string> {
        if (auto removing = ensure_not_removing(core, worktree); !removing) return std::unexpected(removing.error());
        return core.terminals.start_run(worktree, std::move(run), cols, rows);
      });
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(err(std::move(started.error())));
  co_return std::move(*started);
}

asio::awaitable<std::expected<model::TerminalInfo, std::string>> start_device_run(const Core& core, std::string path,
                                                                                  std::string device_id,
                                                                                  std::uint16_t cols,
                                                                                  std::uint16_t rows) {
  // A successful run's install is recorded with the device previews; a record that cannot be
  // written costs the run nothing.
  InstallSink installs;
  // The sink holds its own copy of the devices handle, so it can outlive this call; without the
  // agent services it stays empty and the run gets no exit hook.
  if (core.agents)
    installs = [devices = core.agents->devices](RunInstall made) {
      (void)devices.record_install({.device_id = std::move(made.device_id),
                                    .bundle_id = std::move(made.bundle_id),
                                    .worktree = std::move(made.worktree),
                                    .branch = std::move(made.branch),
                                    .commit = std::move(made.commit),
                                    .installed_at = static_cast<std::uint64_t>(made.installed_at)});
    };
  auto starting = start_device_run_reporting(core, fs::path(std::move(path)), std::move(device_id), cols, rows,
                                             std::move(installs));
  auto started = co_await std::move(starting);
  co_return started;
}

void register_agents_ios(Router& router) {
  // Detection answers through RecordAnswer, while the run answers through declare's default.
  declare<&detect_ios_project, RecordAnswer>(router, "detect_ios_project", "path");
  declare<&start_device_run>(router, "start_device_run", "path", "deviceId", "cols", "rows");
}

}  // namespace commands
