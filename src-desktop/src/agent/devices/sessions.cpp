// The agent device sessions as the switches and the status see them, the agent-device launcher and
// the daemon's stop.

#include <system_error>

#include "agent/devices/agent_texts.hpp"
#include "agent/devices/paths.hpp"
#include "agent/devices/previews.hpp"
#include "agent/devices/state.hpp"
#include "agent/devices/tools.hpp"
#include "base/text.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"

namespace agent::devices {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// An empty optional does nothing. The spawn result is discarded.
void spawn_detached(std::optional<os::Command> command) {
  // Nobody waits for it; the process utility reaps it once it ends.
  if (command) (void)command->spawn();
}

// Runs the command and waits for it at most `limit`; one still running then is left to finish on
// its own (and reaped then). How it ended is not looked at.
awaitable<void> run_a_while(std::optional<os::Command> command, std::chrono::milliseconds limit) {
  // No command (launcher or folder missing) and a failed spawn (561) both end quietly, just as a
  // finished run does.
  if (!command) co_return;
  auto child = command->spawn();
  if (!child) co_return;
  // runtime::timeout bounds only the wait; the child is not killed when the limit passes.
  auto waiting = runtime::timeout(child->wait(), limit);
  auto ended = co_await std::move(waiting);
  (void)ended;
}

}  // namespace

std::vector<model::DeviceSession> DevicePreviews::sessions() const {
  // The result has one entry per thread id, since sessions are keyed by thread.
  std::lock_guard lock(state_->sessions_mutex);
  std::vector<model::DeviceSession> out;
  for (const auto& [thread_id, session] : state_->sessions)
    out.push_back({.thread_id = thread_id, .host_id = session.device.host_id, .device_id = session.device.id});
  return out;
}

void DevicePreviews::release_sessions(
    const std::function<bool(std::string_view thread_id, const AgentSession&)>& keep) const {
  // Released sessions are collected under the lock, and their close commands are spawned only
  // after it is released, so no process start happens while sessions_mutex is held.
  std::vector<std::pair<std::string, AgentSession>> released;
  {
    std::lock_guard lock(state_->sessions_mutex);
    for (auto it = state_->sessions.begin(); it != state_->sessions.end();) {
      if (keep(it->first, it->second)) {
        ++it;
      } else {
        released.emplace_back(it->first, std::move(it->second));
        // erase answers the next element, so the loop advances without using an invalid iterator.
        it = state_->sessions.erase(it);
      }
    }
  }
  for (const auto& [thread_id, session] : released) spawn_session_close(thread_id, session.worktree, session.device.id);
}

void DevicePreviews::spawn_session_close(std::string_view thread_id, const fs::path& folder,
                                         std::string_view device_id) const {
  spawn_detached(session_close_command(thread_id, folder, device_id));
}

awaitable<void> DevicePreviews::close_agent_session(std::optional<os::Command> command) const {
  auto running = run_a_while(std::move(command), state_->options.timings.session_close);
  co_await std::move(running);
}

// The helper is moved out under the hub lock and destroyed at 616, after that lock is gone. The
// sessions lock is taken only afterwards, in release_sessions, so the two locks are never held
// together.
void DevicePreviews::release_device(std::string_view device_id) const {
  std::unique_ptr<StreamHelper> helper;
  {
    std::lock_guard lock(state_->hub_mutex);
    if (state_->hub) {
      auto& helpers = state_->hub->helpers();
      if (auto it = helpers.find(device_id); it != helpers.end()) {
        helper = std::move(it->second);
        helpers.erase(it);
      }
    }
  }
  helper.reset();
  // Keeps the sessions on other devices and releases only those on `device_id`.
  release_sessions([&](std::string_view, const AgentSession& session) { return session.device.id != device_id; });
}

std::expected<void, DeviceError> DevicePreviews::write_shim(std::string_view node) const {
  const fs::path launcher = launcher_file(state_->root);
  // A shell script that exports the agent state folder and turns off the update notifier, then
  // execs node on the agent-device entry with every argument passed through "$@". Each path is
  // quoted with shell_word, so spaces in the node path or the data folder survive.
  const std::string text = "#!/bin/sh\n# Written by Vantrel: the pinned agent-device " +
                           std::string(agent_device_package.version) + " on the login shell's Node.\n" +
                           "export AGENT_DEVICE_STATE_DIR=" + agent::shell_word(path_text(agent_state_folder(state_->root))) +
                           "\nexport AGENT_DEVICE_NO_UPDATE_NOTIFIER=1\nexec " + agent::shell_word(node) + " " +
                           agent::shell_word(path_text(agent_entry())) + " \"$@\"\n";
  // read_file nests two optionals. Only a readable, existing file with exactly this text skips the
  // write, which keeps enabling agent access repeatedly from touching the disk.
  if (auto current = os::read_file(launcher); current && *current && **current == text) return {};
  std::error_code error;
  fs::create_directories(launcher.parent_path(), error);
  // Mode 0755 makes the launcher executable. A folder error or a failed write both answer
  // settings_failed.
  if (error || !os::write_atomic(launcher, text, 0755)) return std::unexpected(DeviceError::settings_failed);
  return {};
}

std::optional<os::Command> DevicePreviews::session_close_command(std::string_view thread_id, const fs::path& folder,
                                                                 std::string_view device_id) const {
  const fs::path launcher = launcher_file(state_->root);
  std::error_code error;
  // No command when the launcher is not a regular file or the worktree is not a folder. An
  // is_directory error counts as not a folder.
  if (!is_file(launcher) || !fs::is_directory(folder, error)) return std::nullopt;
  os::Command command(launcher.native());
  // "close" runs in the session's worktree, with the target arguments built from the thread and
  // the device.
  command.arg("close").args(agent::target_args(thread_id, device_id)).current_dir(folder);
  // All three standard streams are null, so a command left running on its own writes nowhere.
  command.std_in(os::Stdio::Null).std_out(os::Stdio::Null).std_err(os::Stdio::Null);
  return command;
}

std::optional<os::Command> DevicePreviews::daemon_stop_command(bool clean) const {
  const fs::path launcher = launcher_file(state_->root);
  const fs::path folder = agent_state_folder(state_->root);
  // No command unless agent-device is installed, "daemon.json" exists in the state folder and the
  // launcher exists.
  if (!agent_installed() || !is_file(folder / "daemon.json") || !is_file(launcher)) return std::nullopt;
  os::Command command(launcher.native());
  command.args({"daemon", "stop", "--state-dir", path_text(folder)});
  // With clean, the stop also gets "--clean"; every caller in these files passes true.
  if (clean) command.arg("--clean");
  command.std_in(os::Stdio::Null).std_out(os::Stdio::Null).std_err(os::Stdio::Null);
  return command;
}

awaitable<void> DevicePreviews::stop_daemon(bool clean) const {
  auto running = run_a_while(daemon_stop_command(clean), state_->options.timings.daemon_stop);
  co_await std::move(running);
}

}  // namespace agent::devices
