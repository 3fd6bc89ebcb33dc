#pragma once

// The application state that every command family reaches: created once by the setup step and
// registered with the window shell's managed state. Each mutable field has its own mutex, held
// briefly and never across a wait. When both are held, the lock of `repositories` is taken before
// the lock of `removing`, and before the terminal registry's lock.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/engine/host/chat.hpp"
#include "commands/guarded.hpp"
#include "commands/paths.hpp"
#include "forge/remembered_accounts.hpp"
#include "forge/cli.hpp"
#include "forge/settings.hpp"
#include "git/remembered_url.hpp"
#include "window/address.hpp"
#include "workspace/editors.hpp"
#include "workspace/terminal/terminals.hpp"
#include "workspace/watch/watcher.hpp"

namespace agent::services {
struct AgentServices;
}

namespace agent::quota {
class Quota;
}

namespace http {
class Client;
}

namespace commands {

struct TelemetrySink;

// What every chat command answers while no engine serves this process.
inline constexpr std::string_view chat_not_started = "The chat engine has not started.";

// What the application keeps for one repository the front end has opened: its file watcher,
// which announces the repository's changes as "repo:changed"; dropping the entry stops it. An
// entry made without a watcher (as tests of other commands make them) only registers the key.
// Its remotes' addresses as git last gave them, kept while its configuration files are unchanged
// (shared, so that a command holds them without the map's lock).
struct OpenRepository {
  workspace::watch::RepositoryWatcher watcher;
  std::shared_ptr<git::remotes::RememberedUrls> remote_urls = std::make_shared<git::remotes::RememberedUrls>();
};

// Where the GitHub command-line tool is looked for: the user's login shell (through the agent
// services' resolver), then the install paths; with its real time limits.
::forge::cli::Tool default_github_cli();

// Keyed by the path as given when the repository was opened.
using RepositoryMap = std::map<std::filesystem::path, OpenRepository, PathLess>;
// Worktree paths whose removal is running.
using RemovalSet = std::set<std::filesystem::path, PathLess>;

struct Core {
  Core(std::filesystem::path data_dir, std::vector<std::string> launch_paths)
      : data_dir(std::move(data_dir)), launch_paths(std::move(launch_paths)) {}
  // Waits for the writes the commands left to finish in the background (the recent list), so that
  // the data folder holds them once the state is gone.
  ~Core();

  // The application data folder.
  std::filesystem::path data_dir;
  // The repositories the front end has opened.
  std::shared_ptr<Guarded<RepositoryMap>> repositories = std::make_shared<Guarded<RepositoryMap>>();
  // Worktree paths being removed (see WorktreeRemovals).
  std::shared_ptr<Guarded<RemovalSet>> removing = std::make_shared<Guarded<RemovalSet>>();
  // Folders given on the command line, handed once to the front end.
  mutable Guarded<std::vector<std::string>> launch_paths;
  // The identifier of the front end's open file-edit session.
  mutable Guarded<std::optional<std::string>> edit_session;
  // The shared HTTP client (20 s a request, no redirects); empty where a caller built the state
  // without it.
  std::shared_ptr<const http::Client> http;
  // Where the forges are reached (the public GitHub host names, hosts reached elsewhere).
  forge::Settings forges;
  // The forge account files as last read, each read again once its file changed.
  std::shared_ptr<forge::accounts::Remembered> remembered_accounts = std::make_shared<forge::accounts::Remembered>();
  // How the GitHub command-line tool is found and run; tests replace it.
  forge::cli::Tool github_cli = default_github_cli();
  // The GitHub command-line sign-ins in progress: one registry for the life of the application,
  // cleared in the exit sequence so that no sign-in outlives it.
  std::shared_ptr<forge::cli::Logins> cli_logins = std::make_shared<forge::cli::Logins>();
  // Opens a web address or a folder outside the application (the system browser, the file manager).
  window::Opener opener = window::open_in_default_browser;
  // Starts the program a folder is opened in (a code editor, the file manager) and judges its start;
  // tests replace it.
  workspace::editors::Launcher launcher = workspace::editors::launcher();
  // The telemetry service as the commands report to it; empty while none runs in this process.
  std::shared_ptr<const TelemetrySink> telemetry;
  // The agent services, opened at start-up before the engine; empty where a caller built the state
  // without them.
  std::shared_ptr<const agent::services::AgentServices> agents;
  // The usage-quota service, opened at start-up; empty where a caller built the state without it.
  std::shared_ptr<const agent::quota::Quota> quota;
  // The chat facade, or the text every chat command answers because the engine did not open
  // (another process holds the data folder, the database cannot be opened). Commands work on a
  // copy: `chat.value().clone()`.
  std::expected<agent::engine::host::Chat, std::string> chat = std::unexpected(std::string(chat_not_started));
  // The terminal sessions of the open repositories and worktrees. Declared last, so that it is
  // destroyed first: its destruction closes every session (waiting up to 2 s).
  workspace::terminal::Terminals terminals;
};

}  // namespace commands
