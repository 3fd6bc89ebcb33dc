#pragma once

// The GitHub command-line tool `gh`, when the user has it: the token and the signed-in login it
// keeps for a host, and its web sign-in (a one-time code the user types on a page of the host),
// run in the background so that the code can be shown at once and the account collected when the
// user has finished in the browser.
//
// Every `gh` runs from an argument vector with prompts, update checks and colours off, its
// standard input the null device, and is killed when its handle is dropped; nothing of ours (no
// token) goes into its arguments or environment. Its output is read up to 1 MiB. Every failure is
// an Invalid ForgeError whose text is a lower-case code beginning with "github_cli_", which the
// front end tells apart.
//
// Sign-ins in progress live in one `Logins` registry for the life of the application. Its mutex
// is held only for a look-up, an insert or a removal, never across a wait; each sign-in's watch
// task talks to the registry only through its two one-shot channels. A sign-in is registered only
// once its prompt was read, and a new one replaces (cancels) every earlier one, so at most one
// `gh` sign-in runs.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "forge/error.hpp"
#include "model/forge.hpp"
#include "os/process.hpp"
#include "runtime/sync.hpp"

namespace forge::cli {

inline constexpr std::string_view program_name = "gh";
// Standard output or standard error of one call, and the prompt of a sign-in, is read up to this.
inline constexpr std::size_t max_output_bytes = 1024 * 1024;

struct Timings {
  std::chrono::milliseconds call = std::chrono::seconds(20);      // one short `gh` call
  std::chrono::milliseconds prompt = std::chrono::seconds(30);    // a sign-in printing its code
  std::chrono::milliseconds sign_in = std::chrono::seconds(960);  // the user finishing, from the code
};

// Where `gh` is looked for, and how long it is given.
struct Tool {
  // The absolute path the user's login shell finds for a program name; unset: not asked.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string name)> resolve;
  // Tried in order after the login shell: each counts when it is a regular file (links followed).
  std::vector<std::filesystem::path> install_paths{"/usr/local/bin/gh", "/usr/bin/gh"};
  Timings timings;
};

// The path of `gh`: the login shell's answer taken as it is, else the first install path that is a
// regular file; nothing when neither has one. Looked up again on every call.
boost::asio::awaitable<std::optional<std::filesystem::path>> program(const Tool& tool);

// A command of `gh` with its fixed environment ("GH_PROMPT_DISABLED", "GH_NO_UPDATE_NOTIFIER",
// "NO_COLOR" set to "1"), standard input the null device, killed when its handle is dropped.
os::Command command(const std::filesystem::path& program);

struct Finished {
  os::ExitStatus status;
  std::string out;
  std::string err;
  bool truncated = false;  // one of the streams passed max_output_bytes
};

// Runs `gh` with the arguments to its end within the call limit: "github_cli_timeout" past it (the
// child is killed), "github_cli_failed" when it cannot be started or waited for. The exit status
// is not judged here.
boost::asio::awaitable<std::expected<Finished, ForgeError>> output(const Tool& tool, std::filesystem::path program,
                                                                   std::vector<std::string> arguments);

// The token `gh` keeps for the host ("auth token --hostname <host>"), trimmed: a non-zero exit or
// nothing printed is "github_cli_signed_out", more output than any token is "github_cli_failed".
boost::asio::awaitable<std::expected<std::string, ForgeError>> token_with(const Tool& tool,
                                                                          std::filesystem::path program,
                                                                          std::string host);
// The same with `gh` looked up first: "github_cli_missing" without one.
boost::asio::awaitable<std::expected<std::string, ForgeError>> token(const Tool& tool, std::string host);

// Whether `gh` is there and signed in for the host. Its JSON status answer decides; when that
// cannot be read (an older `gh` without "auth status --json"), the token call does: a token is
// signed in without a login, any failure signed out. Fails only when `gh` could not run or timed
// out.
boost::asio::awaitable<std::expected<model::GitHubCliStatus, ForgeError>> status(const Tool& tool, std::string host);

// The status answer read for one host.
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
using ParsedStatus = std::variant<model::GitHubCliSignedOut, model::GitHubCliSignedIn, Unreadable>;
ParsedStatus parse_status(std::string_view host, std::string_view output);

// The one-time code of a line holding the word "code": the first run of letters, digits and "-"
// that is four digits or upper-case letters, "-", four more.
std::optional<std::string> parse_code(std::string_view line);
// The first white-space separated word beginning with "https://" or "http://".
std::optional<std::string> parse_url(std::string_view line);
// The address `gh` printed, normalised, when it is https on exactly the sign-in's host; otherwise
// "https://<host>/login/device".
std::string device_page(std::string_view host, std::optional<std::string_view> address);

// ---- Sign-ins ----

// Success, or the code text the sign-in ended with.
using Outcome = std::expected<void, std::string>;

// One sign-in in progress.
struct Pending {
  // Sending on it, or dropping it, stops the sign-in's watch task.
  std::optional<runtime::Oneshot<std::monostate>::Sender> cancel;
  // The sign-in's outcome; taken out by the one `finish` that waits for it.
  std::optional<runtime::Oneshot<Outcome>::Receiver> done;
  std::string host;
  // The sign-in's `gh`, so that the exit sequence can end it without waiting for the watch task.
  std::weak_ptr<os::Child> process;
};

struct Started {
  std::string session_id;  // a version-4 UUID, 36 lower-case characters with hyphens
  std::string code;
  std::string url;  // the device page
};

class Logins {
 public:
  Logins() = default;
  Logins(const Logins&) = delete;
  Logins& operator=(const Logins&) = delete;
  ~Logins();

  // Starts `gh auth login --web` for the host and reads its error stream until it has shown the
  // one-time code and, usually, the address (within the prompt limit): "github_cli_missing",
  // "github_cli_failed" (it cannot start, or its stream ends without a code) or
  // "github_cli_no_code" (the limit passed); a failure leaves nothing running and nothing
  // registered. Then the sign-in is watched in the background on the caller's executor, until `gh`
  // exits (0: success, else "github_cli_failed"), the sign-in limit passes ("github_cli_expired")
  // or it is cancelled ("github_cli_cancelled"); and it is registered under a new session id,
  // replacing and cancelling every earlier sign-in.
  boost::asio::awaitable<std::expected<Started, ForgeError>> start(const Tool& tool, std::string host);

  // Waits for the sign-in's outcome and gives its host on success. "github_cli_ended": no such
  // session (never started, collected, cancelled or replaced); "github_cli_waiting": another finish
  // waits for it already. The session is removed once its outcome has arrived, whatever it is.
  boost::asio::awaitable<std::expected<std::string, ForgeError>> finish(std::string session_id);

  // Removes the session and stops its sign-in; an unknown id changes nothing.
  void cancel(std::string_view session_id);

  // Removes every session, killing each sign-in's `gh` at once: the exit sequence calls it, so that
  // no sign-in outlives the application.
  void clear();

  // The registered session ids (tests).
  std::vector<std::string> sessions() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Pending, std::less<>> sessions_;
};

}  // namespace forge::cli
