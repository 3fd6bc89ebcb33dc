/*
 * Holds the shared state of the agent services behind one `Inner` pointer and works on its
 * instance list and its set of helper process groups. `open` builds `Inner` from the instance
 * store and the updates service, moves the data folder, version, runtime and options into it, and
 * then empties the private folders. Instance edits run inside the list's `update` callback, so the
 * search and the change happen together on one list. Helper registration and the closing flag are
 * read under `helpers_mutex`, which lets a registration that races the exit still kill its group.
 */
#include "agent/services/agents.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>

#include "agent/instances/instances.hpp"
#include "agent/names/text.hpp"
#include "agent/services/inner.hpp"
#include "base/text.hpp"
#include "os/files.hpp"
#include "os/log.hpp"
#include "os/process.hpp"
#include "base/clock.hpp"

namespace agent::services {

namespace fs = std::filesystem;
using model::AgentHarness;
using model::AgentInstance;

namespace {

// The same text is answered by `instance` and `remove_instance` for an id they do not find.
constexpr std::string_view unknown_instance = "Unknown agent instance.";

std::string_view harness_word(AgentHarness harness) {
  switch (harness) {
    case AgentHarness::claude:
      return "claude";
    case AgentHarness::codex:
      return "codex";
    case AgentHarness::acp:
      return "acp";
  }
  // Reached only for a value outside the enumeration, which then takes the Claude word.
  return "claude";
}

// "claude-my-agent-12345": the harness word, the name's ASCII letters and digits in lower case
// joined by single hyphens, and the milliseconds since 1970 modulo 100000.
std::string new_instance_id(AgentHarness harness, std::string_view name, const base::Clock& clock) {
  // For example, "Café Bot" gives "caf-bot". The "é" is two UTF-8 bytes: its lead byte asks for
  // one hyphen and its continuation byte is skipped. The space asks again, and the two requests
  // collapse into one. Separators at the start or end add nothing, and a name with no ASCII
  // letters or digits gives "claude--12345".
  std::string slug;
  bool hyphen = false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) {
      if (hyphen && !slug.empty()) slug += '-';
      hyphen = false;
      slug += static_cast<char>(std::tolower(u));
    } else if ((u & 0xc0) != 0x80) {
      hyphen = true;  // one hyphen per character, runs collapse
    }
  }
  const auto since_epoch = clock.system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock before 1970 gives 0. Otherwise the last five digits are kept: 1'700'000'012'345 ms
  // gives 12345, so two ids made within the same 100 seconds may collide.
  const long long number = ms < 0 ? 0 : ms % 100000;
  return std::string(harness_word(harness)) + "-" + slug + "-" + std::to_string(number);
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

fs::path links_token_dir(const fs::path& data_dir) { return data_dir / "agent" / "links"; }

void kill_group(std::uint32_t group) {
  // Group 0 means unknown and is never signalled. The kill's result is ignored.
  if (group == 0) return;
  (void)os::kill_process_group(static_cast<pid_t>(group), SIGKILL);
}

// For example instance "codex-x-1" in "/repo" gives "probe:codex-x-1:/repo".
std::string probe_key(std::string_view instance_id, const fs::path& worktree) {
  return "probe:" + std::string(instance_id) + ":" + worktree.string();
}

Agents Agents::open(fs::path data_dir, std::string app_version, runtime::Runtime& runtime, AgentsOptions options) {
  std::error_code ignored;
  fs::remove_all(data_dir / "agent" / "browser" / "tools", ignored);

  const base::Clock& clock = options.clock ? *options.clock : base::SystemClock::instance();
  options.updates.probe.app_version = app_version;
  auto inner = std::make_shared<Inner>(instances::InstanceStore::open(data_dir, clock),
                                       updates::Updates(runtime, clock, options.updates));
  inner->data_dir = std::move(data_dir);
  inner->app_version = std::move(app_version);
  inner->runtime = &runtime;
  inner->options = std::move(options);

  // Tokens and session files of an earlier run are worthless and must not lie around.
  for (const fs::path& folder : {links_token_dir(inner->data_dir), private_session_dir(inner->data_dir)}) {
    if (auto made = os::create_private_dir(folder); made)
      empty_folder(folder);
    else
      os::logger("agent::services")->warn("A private folder of the agent services could not be prepared: {}",
                                          made.error().message());
  }
  return Agents(std::move(inner));
}

const fs::path& Agents::data_dir() const { return inner_->data_dir; }
const std::string& Agents::app_version() const { return inner_->app_version; }
bool Agents::closing() const { return inner_->closing.load(); }

// --- Instances ------------------------------------------------------------------------------------

std::vector<AgentInstance> Agents::instances() const { return inner_->instance_list.list(); }

std::expected<AgentInstance, AgentError> Agents::instance(std::string_view id) const {
  // The list is a copy, so the match can be moved out of it.
  for (auto& instance : inner_->instance_list.list())
    if (instance.id == id) return std::move(instance);
  return agent::fail(std::string(unknown_instance));
}

std::expected<AgentInstance, AgentError> Agents::save_instance(AgentInstance given) const {
  const std::string_view name = base::trim(given.display_name);
  // The name is trimmed of surrounding whitespace, and one made only of whitespace is refused.
  if (name.empty()) return agent::fail(std::string("Give the instance a name."));

  std::optional<std::string> home;
  if (const char* value = ::getenv("HOME")) home = std::string(value);
  // `HOME` is passed on when it is set; it is none otherwise.
  auto executable = instances::normalize_path(given.executable, "CLI path", instances::PathKind::bare_name_or_path, home);
  if (!executable) return agent::fail(executable.error());

  AgentInstance stored{.harness = given.harness, .display_name = std::string(name), .executable = *executable,
                       .enabled = given.enabled};
  // An ACP instance keeps its non-empty trimmed command words and has no configuration directory.
  // The other harnesses get a normalised configuration directory instead, and their command list
  // stays empty.
  if (given.harness == AgentHarness::acp) {
    for (const auto& word : given.acp_command) {
      const std::string_view trimmed = base::trim(word);
      if (!trimmed.empty()) stored.acp_command.emplace_back(trimmed);
    }
    if (!stored.executable && stored.acp_command.empty())
      return agent::fail(std::string("Give the ACP agent its command."));
  } else {
    auto config_dir = instances::normalize_path(given.config_dir, "configuration directory",
                                                instances::PathKind::path_only, home);
    if (!config_dir) return agent::fail(config_dir.error());
    stored.config_dir = *config_dir;
  }

  const std::string_view id = base::trim(given.id);
  const base::Clock& clock = inner_->options.clock ? *inner_->options.clock : base::SystemClock::instance();
  // A blank id makes a new one from the harness, the trimmed name and the clock.
  stored.id = id.empty() ? new_instance_id(given.harness, name, clock) : std::string(id);

  // The builtin flag comes from the record stored under the id as given, never from the caller.
  const std::string given_id = given.id;
  auto saved = inner_->instance_list.update([&](std::vector<AgentInstance>& list) -> std::expected<void, AgentError> {
    for (const auto& existing : list)
      if (existing.id == given_id) {
        // Searched by the id exactly as given (untrimmed). A new id finds nothing, and the record
        // keeps its default flag.
        stored.builtin = existing.builtin;
        break;
      }
    // The first record with the final id is replaced; if there is none, the record is appended.
    for (auto& existing : list)
      if (existing.id == stored.id) {
        existing = stored;
        return {};
      }
    list.push_back(stored);
    return {};
  });
  if (!saved) return agent::fail(saved.error());
  {
    std::lock_guard lock(inner_->executable_cache_mutex);
    // The remembered program path of this id is dropped, so the next start looks the executable up
    // again with the new settings.
    inner_->executable_cache.erase(stored.id);
  }
  return stored;
}

std::expected<void, AgentError> Agents::remove_instance(std::string_view id) const {
  return inner_->instance_list.update([&](std::vector<AgentInstance>& list) -> std::expected<void, AgentError> {
    // Only the first record with the id is examined. A built-in one is refused and the list is
    // left as it was.
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id != id) continue;
      if (it->builtin) return agent::fail(std::string("A built-in instance can be disabled, not removed."));
      list.erase(it);
      return {};
    }
    return agent::fail(std::string(unknown_instance));
  });
}

// --- Helper processes -----------------------------------------------------------------------------

void Agents::register_helper(std::uint32_t group) const {
  std::lock_guard lock(inner_->helpers_mutex);
  inner_->helpers.insert(group);
  // Read after the insert, under the lock: a stop that drained the set before the insert has set
  // the flag already, and one that drains after it finds the id.
  if (inner_->closing.load()) kill_group(group);
}

void Agents::finish_helper(std::uint32_t group) const {
  std::lock_guard lock(inner_->helpers_mutex);
  // A group that is not recorded is ignored.
  if (auto it = inner_->helpers.find(group); it != inner_->helpers.end()) inner_->helpers.erase(it);
}

}  // namespace agent::services
