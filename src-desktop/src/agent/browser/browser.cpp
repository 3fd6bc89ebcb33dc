// The manager's construction, its settings file, the search for the browser program, the profile
// folders and the browser's command line: everything that needs no waiting.

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "agent/browser/state.hpp"
#include "base/text.hpp"
#include "os/files.hpp"

namespace agent::browser {

namespace fs = std::filesystem;

namespace {

// The program names tried in every root, in order.
constexpr std::array<std::string_view, 7> browser_names{
    "google-chrome-stable", "google-chrome", "google-chrome-canary", "chromium",
    "chromium-browser",     "brave-browser", "microsoft-edge"};

// The error_code overload answers false instead of throwing for a missing or unreadable path; a
// link to a regular file counts.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// One-shot SHA-256 through OpenSSL: 32 bytes become 64 lowercase hex characters, a fixed-length
// folder name whatever the thread id holds.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

fs::path browser_dir(const fs::path& data_dir) { return agent_dir(data_dir) / "browser"; }

// Its time-out bounds each liveness probe; for_thread copies this client into every thread
// manager.
http::Client probe_client(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  return http::Client(options);
}

}  // namespace

// The runtime is kept by pointer, so it must outlive every manager made from this one; the start
// lock created here is the one for_thread shares.
Browser Browser::open(fs::path data_dir, runtime::Runtime& runtime, BrowserOptions options) {
  auto state = std::make_shared<State>();
  state->data_dir = std::move(data_dir);
  state->runtime = &runtime;
  state->resources = options.resources ? std::move(*options.resources) : Resources::built_in();
  state->timings = options.timings;
  state->extra_args = std::move(options.extra_args);
  state->start_lock = std::make_shared<runtime::AsyncMutex>();
  state->client = probe_client(state->timings.probe_timeout);
  return Browser(std::move(state));
}

// Every field is copied except the running record, so a thread manager starts with no browser;
// only start_lock stays the same object.
Browser Browser::for_thread(std::string_view thread_id) const {
  auto state = std::make_shared<State>();
  state->data_dir = state_->data_dir;
  state->runtime = state_->runtime;
  state->resources = state_->resources;
  state->timings = state_->timings;
  state->extra_args = state_->extra_args;
  // Any thread id gives "<browser folder>/threads/<64 hex characters>", so ids with separators or
  // dots cannot leave that folder.
  state->profile_override = browser_dir(state_->data_dir) / "threads" / sha256_hex(thread_id);
  state->start_lock = state_->start_lock;
  state->client = state_->client;
  return Browser(std::move(state));
}

fs::path Browser::profile_dir() const {
  return state_->profile_override ? *state_->profile_override : browser_dir(state_->data_dir) / "profile";
}

// A read failure at either level, an empty file or text that does not parse all give the defaults,
// never an error.
model::AgentBrowserSettings Browser::settings() const {
  const model::AgentBrowserSettings defaults{.enabled = true, .executable = std::nullopt};
  auto text = os::read_file(agent_dir(state_->data_dir) / "browser.json");
  if (!text || !*text) return defaults;
  auto read = model::read_agent_browser_settings(**text);
  return read ? *read : defaults;
}

// Blanks become no path before the absolute check, so "  " saves as none, and a relative path is
// refused before anything is written.
std::expected<model::AgentBrowserSettings, BrowserError> Browser::save(model::AgentBrowserSettings settings) const {
  if (settings.executable) {
    const std::string trimmed(base::trim(*settings.executable));
    settings.executable = trimmed.empty() ? std::nullopt : std::optional(trimmed);
  }
  if (settings.executable && !settings.executable->starts_with('/'))
    return std::unexpected(BrowserError{std::string(relative_path_text)});
  const fs::path folder = agent_dir(state_->data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(BrowserError{ec.message()});
  if (auto written = os::write_atomic(folder / "browser.json", model::write(settings)); !written)
    return std::unexpected(BrowserError{written.error().message()});
  return settings;
}

// Settings are reread on each call, so a saved path takes effect on the next one.
std::optional<fs::path> Browser::executable() const { return find_executable(settings(), application_roots()); }

// dropped is declared before the lock, so the record, and any child it holds, is destroyed only
// after the mutex is released.
void Browser::forget() const {
  std::optional<Running> dropped;
  std::lock_guard lock(state_->mutex);
  dropped = std::exchange(state_->running, std::nullopt);
}

std::optional<std::uint16_t> Browser::port() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->running) return std::nullopt;
  return state_->running->port;
}

// The record is taken under the lock but signalled outside it, and nothing waits for the process
// to end.
void Browser::stop_blocking() const {
  std::optional<Running> running;
  {
    std::lock_guard lock(state_->mutex);
    running = std::exchange(state_->running, std::nullopt);
  }
  if (running) signal_browser(*running, SIGTERM);
}

std::vector<fs::path> application_roots() {
  std::vector<fs::path> roots{"/usr/bin"};
  if (const char* home = std::getenv("HOME"); home && *home) roots.push_back(fs::path(home) / ".local" / "bin");
  return roots;
}

// A configured path that is relative or not a regular file gives nullopt; the known names are
// searched only when no path is configured.
std::optional<fs::path> find_executable(const model::AgentBrowserSettings& settings, const std::vector<fs::path>& roots) {
  if (settings.executable) {
    const fs::path configured(*settings.executable);
    if (configured.is_absolute() && regular_file(configured)) return configured;
    return std::nullopt;
  }
  for (const auto& root : roots)
    for (auto name : browser_names)
      if (fs::path candidate = root / name; regular_file(candidate)) return candidate;
  return std::nullopt;
}

std::vector<std::string> launch_args(const fs::path& profile) {
  // Port 0 lets the browser choose a free port, which it writes to the profile's
  // DevToolsActivePort file for parse_port_file to read.
  std::vector<std::string> args{"--remote-debugging-port=0",
                                "--user-data-dir=" + profile.string(),
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-search-engine-choice-screen",
                                "--headless=new",
                                "--window-size=1280,900"};
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  return args;
}

std::vector<std::pair<std::string, std::string>> runtime_env() { return {{"DO_NOT_TRACK", "1"}}; }

// Reads the first line only: CR stripped, trimmed, one '+' allowed, then digits;
// "9222\n/devtools/..." gives 9222, while "0", "70000" or "92a" give nullopt.
std::optional<std::uint16_t> parse_port_file(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::trim(line);
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit stops the value from growing past any 16-bit port and from
    // overflowing unsigned.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace agent::browser
