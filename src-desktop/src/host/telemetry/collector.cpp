/*
 * Connects base fault reports and the named fault kinds to the telemetry service. `install` stores
 * the first service in a process-wide slot. It then chains a fault hook that reports each fault as
 * an exception with handled false and calls the hook it replaced. `fault` and `agent_turn` read
 * the slot through `collector` and do nothing until a service is installed. `source_frame` gives a
 * frame only for files the build lists as the core's own; other paths get an empty frame list.
 */
#include <algorithm>
#include <array>
#include <mutex>

#include "base/fault.hpp"
#include "host/telemetry/telemetry.hpp"
// The core's own source files relative to its package folder (sorted), and the build's source and
// binary folders: `own_sources`, `source_root`, `binary_root`. Written by the build.
#include "host/telemetry/own_sources.inc"

namespace host::telemetry {

namespace {

// Set once, never cleared.
struct Slot {
  std::mutex mutex;
  // A copy of the handle; `collector` hands out further copies under the mutex.
  std::optional<Telemetry> service;
};

Slot& slot() {
  // Function-local static, built on first use with thread-safe initialisation.
  static Slot s;
  return s;
}

// The path below the package folder: an absolute path under it, or a path relative to the build
// folder (as the compiler was given headers) that leads into it.
std::optional<std::string> package_relative(std::string_view file) {
  // Example: with binary_root "/b/build" and file "../../src/x.cpp", the joined path normalises to
  // "/src/x.cpp", and a source_root of "/src/" leaves "x.cpp".
  std::filesystem::path path(file);
  if (path.is_relative()) path = std::filesystem::path(binary_root) / path;
  const auto text = path.lexically_normal().generic_string();
  if (!text.starts_with(source_root)) return std::nullopt;
  return text.substr(source_root.size());
}

}  // namespace

std::string_view type_of(FaultKind kind) {
  static constexpr std::array<std::string_view, 4> types{"AgentStartup", "AgentRecovery", "AgentStorage", "GitParse"};
  // The kind's numeric value indexes the array; `fault_kind_named` is the reverse lookup over the
  // same four kinds.
  return types[static_cast<std::size_t>(kind)];
}

std::optional<FaultKind> fault_kind_named(std::string_view type) {
  for (auto kind : {FaultKind::agent_startup, FaultKind::agent_recovery, FaultKind::agent_storage, FaultKind::git_parse})
    if (type_of(kind) == type) return kind;
  return std::nullopt;
}

std::vector<boost::json::object> source_frame(std::string_view file, std::uint32_t line) {
  const auto relative = package_relative(file);
  // binary_search needs own_sources sorted, as the build writes it.
  if (!relative || !std::binary_search(own_sources.begin(), own_sources.end(), std::string_view(*relative))) return {};
  boost::json::object frame;
  frame["platform"] = "custom";
  frame["lang"] = language_word;
  frame["function"] = "application";
  frame["filename"] = *relative;
  frame["lineno"] = line;
  frame["resolved"] = true;
  frame["in_app"] = true;
  return {std::move(frame)};
}

void install(const Telemetry& service) {
  {
    std::lock_guard lock(slot().mutex);
    // A second install is ignored, so the hook is chained only once.
    if (slot().service) return;
    slot().service = service;
  }
  // The replaced hook lives in a shared cell that the new hook captures. It can only be filled
  // after replace_fault_hook returns it, which is why it is not captured by value.
  auto previous = std::make_shared<base::FaultHook>();
  *previous = base::replace_fault_hook([service, previous](const base::Fault& fault) {
    service.exception(internal_fault_type, boost::json::string(language_word),
                      source_frame(fault.where.file_name(), fault.where.line()), false);
    if (*previous) (*previous)(fault);
  });
}

std::optional<Telemetry> collector() {
  std::lock_guard lock(slot().mutex);
  return slot().service;
}

void fault(FaultKind kind, std::source_location where) {
  const auto service = collector();
  if (!service) return;
  // handled is true here: these are faults the code reported itself, unlike those passed through
  // the hook.
  service->exception(type_of(kind), boost::json::string(language_word), source_frame(where.file_name(), where.line()),
                     true);
}

void agent_turn(std::string_view provider, std::string_view status, std::optional<std::uint64_t> duration_ms) {
  const auto service = collector();
  if (!service) return;
  constexpr std::uint64_t day_ms = 86'400'000;
  boost::json::object properties;
  // Any provider other than the three listed names is reported as "other".
  properties["provider"] = (provider == "codex" || provider == "claude" || provider == "acp") ? provider : "other";
  properties["outcome"] = status;
  if (duration_ms) {
    // Durations are capped at one day, so 90'000'000 becomes 86'400'000; a missing duration is
    // sent as JSON null.
    properties["duration_ms"] = std::min(*duration_ms, day_ms);
  } else {
    properties["duration_ms"] = nullptr;
  }
  service->capture("agent_turn_completed", properties);
}

}  // namespace host::telemetry
