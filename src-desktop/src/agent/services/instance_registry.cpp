/*
 * Keeps the configured instances and the program paths found for them behind one shared State: the
 * instance store, the updates service, the clock, and a map of found paths under its own mutex.
 * Look-ups read a fresh copy of the store's list. Saving validates and normalises a record, writes
 * it through the store's update callback, and only then forgets that id's remembered path. Probes
 * and updates run on a local copy of the Updates handle. After every update attempt, all
 * remembered paths are cleared, and the path lock is never held across a co_await.
 */
#include "agent/services/instance_registry.hpp"

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "agent/instances/instances.hpp"
#include "agent/instances/instances_file.hpp"
#include "base/clock.hpp"
#include "base/epoch.hpp"
#include "base/text.hpp"

namespace agent::services {

namespace fs = std::filesystem;
using model::AgentHarness;
using model::AgentInstance;

struct InstanceRegistry::State {
  State(instances::InstanceStore store, updates::Updates program_updates, const base::Clock& clock)
      : instance_list(std::move(store)), updates(std::move(program_updates)), clock(clock) {}

  instances::InstanceStore instance_list;
  // Probes and program updates, with the records of the last probe of each instance.
  updates::Updates updates;
  // Held by reference, so the Clock given to open must outlive every copy of the registry.
  const base::Clock& clock;

  std::mutex programs_mutex;
  // The transparent comparator lets remembered_program find a string_view id without building a
  // string.
  std::map<std::string, std::string, std::less<>> programs;  // found program paths by instance id
};

namespace {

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
  // Reached only for a value outside the three cases, which then reads as "claude".
  return "claude";
}

// "claude-my-agent-12345": the harness word, the name's ASCII letters and digits in lower case
// joined by single hyphens, and the milliseconds since 1970 modulo 100000.
std::string new_instance_id(AgentHarness harness, std::string_view name, const base::Clock& clock) {
  // Trace for "My  Agent!": 'M' and 'y' give "my", the two spaces set one pending hyphen, 'A' adds
  // "-a", and the trailing '!' leaves a hyphen that nothing follows, so the slug is "my-agent".
  // Separators before the first letter add none, because the slug is still empty.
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
  // For example, 123456789 ms gives 56789. A name with no ASCII letters or digits leaves the slug
  // empty, giving an id such as "codex--56789".
  const std::uint64_t number = base::epoch_ms(clock.system_now()) % 100000;
  return std::string(harness_word(harness)) + "-" + slug + "-" + std::to_string(number);
}

}  // namespace

InstanceRegistry InstanceRegistry::open(const fs::path& data_dir, runtime::Runtime& runtime, const base::Clock& clock,
                                        updates::UpdatesOptions updates) {
  return InstanceRegistry(std::make_shared<State>(instances::InstanceStore::open(data_dir, clock),
                                                  updates::Updates(runtime, clock, std::move(updates)), clock));
}

std::vector<AgentInstance> InstanceRegistry::instances() const { return state_->instance_list.list(); }

std::expected<AgentInstance, AgentError> InstanceRegistry::instance(std::string_view id) const {
  for (auto& instance : state_->instance_list.list())
    if (instance.id == id) return std::move(instance);
  return agent::fail(std::string(unknown_instance));
}

std::expected<AgentInstance, AgentError> InstanceRegistry::save_instance(AgentInstance given) const {
  const std::string_view name = base::trim(given.display_name);
  if (name.empty()) return agent::fail(std::string("Give the instance a name."));

  std::optional<std::string> home;
  // When HOME is unset, normalize_path receives no home directory.
  if (const char* value = ::getenv("HOME")) home = std::string(value);
  auto executable = instances::normalize_path(given.executable, "CLI path", instances::PathKind::bare_name_or_path, home);
  if (!executable) return agent::fail(executable.error());

  AgentInstance stored{.harness = given.harness, .display_name = std::string(name), .executable = *executable,
                       .enabled = given.enabled};
  // ACP instances keep only their non-blank trimmed command words and need either an executable or
  // a command. Other harnesses get a normalised configuration directory instead, and their
  // acp_command is dropped.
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
  // A blank id makes a new one; otherwise the trimmed id is kept.
  stored.id = id.empty() ? new_instance_id(given.harness, name, state_->clock) : std::string(id);

  // The builtin flag comes from the record stored under the id as given, never from the caller.
  const std::string given_id = given.id;
  // The builtin flag is looked up under the untrimmed id, while replacement matches the trimmed
  // one. A record under the trimmed id is overwritten in place; otherwise the new record is
  // appended.
  auto saved = state_->instance_list.update([&](std::vector<AgentInstance>& list) -> std::expected<void, AgentError> {
    for (const auto& existing : list)
      if (existing.id == given_id) {
        stored.builtin = existing.builtin;
        break;
      }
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
    // Reached only after a successful write; a failed save returns earlier and keeps the
    // remembered path.
    std::lock_guard lock(state_->programs_mutex);
    state_->programs.erase(stored.id);
  }
  return stored;
}

std::expected<void, AgentError> InstanceRegistry::remove_instance(std::string_view id) const {
  return state_->instance_list.update([&](std::vector<AgentInstance>& list) -> std::expected<void, AgentError> {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id != id) continue;
      // Only the first record with the id is considered; a built-in one is refused and the list is
      // left as it was.
      if (it->builtin) return agent::fail(std::string("A built-in instance can be disabled, not removed."));
      list.erase(it);
      return {};
    }
    return agent::fail(std::string(unknown_instance));
  });
}

// --- Probes and program updates -------------------------------------------------------------------

boost::asio::awaitable<std::expected<model::AgentInstanceStatus, AgentError>> InstanceRegistry::probe_instance(
    std::string id) const {
  auto found = instance(id);
  if (!found) co_return agent::fail(std::move(found.error()));
  updates::Updates checks = state_->updates;
  auto status = co_await checks.check(std::move(*found));
  co_return status;
}

boost::asio::awaitable<std::expected<model::AgentUpdateResult, model::AgentUpdateError>>
InstanceRegistry::update_instance(std::string id) const {
  auto found = instance(id);
  // An unknown id is reported as installation_changed, since this call's error type is not
  // AgentError.
  if (!found) co_return std::unexpected(model::AgentUpdateError::installation_changed);
  updates::Updates program_updates = state_->updates;
  auto result = co_await program_updates.update(std::move(*found));
  {
    // The update may have moved the program, or failed half-way through replacing it.
    std::lock_guard lock(state_->programs_mutex);
    // Runs after the await whatever the result, including a failed update.
    state_->programs.clear();
  }
  co_return result;
}

// --- Remembered program paths ---------------------------------------------------------------------

std::optional<std::string> InstanceRegistry::remembered_program(std::string_view id) const {
  std::lock_guard lock(state_->programs_mutex);
  if (auto it = state_->programs.find(id); it != state_->programs.end()) return it->second;
  return std::nullopt;
}

void InstanceRegistry::remember_program(const std::string& id, std::string path) const {
  std::lock_guard lock(state_->programs_mutex);
  // Overwrites any path remembered earlier for the same id.
  state_->programs.insert_or_assign(id, std::move(path));
}

}  // namespace agent::services
