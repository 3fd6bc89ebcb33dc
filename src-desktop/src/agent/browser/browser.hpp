#pragma once

// The agent browser: a headless Chromium-family browser with remote debugging on a loopback port,
// which agent sessions drive through the browser tools (chrome-devtools-mcp run by Node.js).
//
// `Browser` is a shared handle (copies share one state) managing at most one browser process with
// its own profile folder: the application's browser made by `open`, and one per chat thread made by
// `for_thread`. All managers made from one `open` share one start lock: starts and stops of agent
// browsers never overlap, so two of them never race for one profile or port file. The running
// record's mutex is held only for short reads and replacements, never across a wait.
//
// Processes: a launched browser leads a process group of its own, and its leader stays unreaped
// while the record holds it, so signalling the group can never reach a stranger that got a reused
// id; the group is killed only after the leader's exit was seen without reaping it, then the
// leader is reaped. A browser adopted from an earlier run is reached only through the processes that
// listen on its port and whose command line names both the browser program and this profile, each
// signalled through a pidfd: the user's own browser is never touched.
//
// Errors are finished sentences the user sees.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/browser/mcp_server.hpp"
#include "agent/model/browser.hpp"
#include "os/fd.hpp"
#include "os/process.hpp"

namespace runtime {
class Runtime;
}

namespace agent::browser {

struct BrowserError {
  std::string text;  // the display text
  const std::string& message() const { return text; }
  bool operator==(const BrowserError&) const = default;
};

inline constexpr std::string_view tools_missing_text =
    "The browser tools are missing from this copy of Vantrel. Reinstall Vantrel.";
inline constexpr std::string_view no_browser_text =
    "No Chromium browser was found. Install Google Chrome or set the browser path in Settings → Agent options.";
inline constexpr std::string_view relative_path_text = "The browser path must be an absolute path.";
// The browser tools' version this build runs, and nothing else.
inline constexpr std::string_view tools_version = "1.9.0";

struct Timings {
  std::chrono::milliseconds port_poll{200};          // between reads of the port file
  std::chrono::milliseconds start_limit{15'000};     // for the port file of a new browser
  std::chrono::milliseconds probe_timeout{2'000};    // one "/json/version" liveness probe
  std::chrono::milliseconds close_limit{3'000};      // the whole "Browser.close" exchange
  int exit_probes = 15;                              // liveness probes after the close...
  std::chrono::milliseconds exit_probe_interval{200};  // ...this far apart
  std::chrono::milliseconds term_grace{2'000};       // between SIGTERM and SIGKILL
  std::chrono::milliseconds leader_exit_limit{2'000};  // for the launched process to end at a stop
};

// Where the tool runtime (Node.js) and the browser tools package are.
struct Resources {
  std::filesystem::path tool_runtime;
  std::string tool_runtime_version;  // "20.20.2"
  std::filesystem::path tools_dir;   // the chrome-devtools-mcp package (holds "package.json")
  // What this build found: the Node.js and the tools folder fixed when it was configured.
  static Resources built_in();
};

struct BrowserOptions {
  std::optional<Resources> resources;  // unset: Resources::built_in()
  Timings timings;
  // Added to every browser's command line after the fixed arguments.
  std::vector<std::string> extra_args;
};

// The browser this manager started or adopted.
struct Running {
  std::optional<os::Child> child;  // present when started here; never reaped while recorded
  std::filesystem::path executable;
  std::filesystem::path profile;
  std::uint32_t process_group = 0;  // the launched leader's id; 0 for an adopted browser
  std::uint16_t port = 0;
};

class Browser {
 public:
  // The application's browser over the application data folder; never fails.
  static Browser open(std::filesystem::path data_dir, runtime::Runtime& runtime, BrowserOptions options = {});
  // A new manager for a chat thread's own browser: the same resources, its own profile under
  // "threads" named by the SHA-256 of the thread id, and this manager's start lock.
  Browser for_thread(std::string_view thread_id) const;

  // "browser.json" of the agent data folder; a missing or malformed file gives enabled, no path.
  model::AgentBrowserSettings settings() const;
  // Stores the settings (path trimmed, blanks meaning none) and answers them as stored.
  std::expected<model::AgentBrowserSettings, BrowserError> save(model::AgentBrowserSettings settings) const;
  // The configured program, or the first one found in the application roots.
  std::optional<std::filesystem::path> executable() const;

  std::filesystem::path profile_dir() const;
  // The tool runtime when it is a regular file, else `tools_missing_text`.
  std::expected<std::filesystem::path, BrowserError> tool_runtime() const;
  // The tools' entry script when the package is the expected version and the script exists.
  std::optional<std::filesystem::path> tools_entry() const;

  // Starts the browser, or adopts the one answering on the profile's recorded port, and answers
  // the declaration of the browser tools pointed at it.
  boost::asio::awaitable<std::expected<McpServerSpec, BrowserError>> ensure() const;
  // Whether "/json/version" on the port answers with a success status.
  boost::asio::awaitable<bool> alive(std::uint16_t port) const;
  boost::asio::awaitable<model::AgentBrowserStatus> status() const;
  // Asks the browser to close, escalates to signals while it still answers; never fails.
  boost::asio::awaitable<void> stop() const;
  // At shut-down: SIGTERM to the recorded browser, without waiting.
  void stop_blocking() const;
  // Drops the running record without touching the process.
  void forget() const;
  // The recorded browser's port.
  std::optional<std::uint16_t> port() const;

  struct State;

 private:
  struct Starter;
  explicit Browser(std::shared_ptr<State> state) : state_(std::move(state)) {}
  boost::asio::awaitable<std::expected<McpServerSpec, BrowserError>> ensure_inner() const;
  std::shared_ptr<State> state_;
};

// The folders searched for a browser program, in order: "/usr/bin", then "$HOME/.local/bin" when
// HOME is set.
std::vector<std::filesystem::path> application_roots();
// The configured program when it is an absolute path of a regular file (no search then);
// otherwise the first regular file among the known browser names, root by root.
std::optional<std::filesystem::path> find_executable(const model::AgentBrowserSettings& settings,
                                                     const std::vector<std::filesystem::path>& roots);

// The browser's command line for a profile ("--no-sandbox" added only when running as root, where
// Chromium refuses to start with its sandbox).
std::vector<std::string> launch_args(const std::filesystem::path& profile);
// The environment the tool runtime's processes get.
std::vector<std::pair<std::string, std::string>> runtime_env();
// The debugging port on the first line of a "DevToolsActivePort" file.
std::optional<std::uint16_t> parse_port_file(std::string_view text);

// A process that listens on the browser's port, held by a pidfd.
struct Listener {
  pid_t pid = 0;
  os::Fd pidfd;
};
// The processes listening on TCP `port` whose command line holds `program_name` and the argument
// "--user-data-dir=<profile>", in process id order.
std::vector<Listener> listening_pids(std::uint16_t port, std::string_view program_name,
                                     const std::filesystem::path& profile);
// Signals the launched group (while its leader is unreaped) and this profile's listeners on the
// port; failures are ignored.
void signal_browser(const Running& running, int signal);

}  // namespace agent::browser
