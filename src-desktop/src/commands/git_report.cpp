/*
 * Builds and sends the telemetry for one git operation. `error_kind` and `operation_text` turn the
 * enum values into the fixed words of the event, and `git_operation_properties` assembles its four
 * properties. `report_git_operation` reads the clock, sends the event through the `Core`'s
 * telemetry sink and raises the "GitParse" fault. The sink's two callbacks may each be empty, so
 * they are checked separately and either one can run without the other.
 */
#include "commands/git_report.hpp"

#include <algorithm>
#include <array>

#include "commands/core.hpp"

namespace commands {

namespace {

// A null error is success, reported as "none".
std::string_view error_kind(const git::GitError* error) {
  if (error == nullptr) return "none";
  switch (error->kind()) {
    case git::GitError::Kind::GitMissing: return "git_missing";
    case git::GitError::Kind::FolderMissing: return "folder_missing";
    case git::GitError::Kind::Failed: return "git_failed";
    case git::GitError::Kind::Parse: return "parse";
    case git::GitError::Kind::Io: return "io";
  }
  // Reached only for a kind value outside the listed enumerators, which is counted as a git
  // failure.
  return "git_failed";
}

}  // namespace

std::string_view operation_text(GitOperation operation) {
  static constexpr std::array<std::string_view, 5> words{"commit", "fetch", "pull", "push", "checkout"};
  // Indexed by the enum's underlying value, so the words must stay in the enum's declaration
  // order: `commit` is 0 and gives "commit", `checkout` is 4 and gives "checkout".
  return words[static_cast<std::size_t>(operation)];
}

boost::json::object git_operation_properties(GitOperation operation, std::chrono::steady_clock::time_point started,
                                             std::chrono::steady_clock::time_point ended, const git::GitError* error) {
  constexpr std::int64_t day_ms = 86'400'000;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
  boost::json::object properties;
  properties["operation"] = operation_text(operation);
  properties["outcome"] = error == nullptr ? "success" : "failure";
  properties["error_kind"] = error_kind(error);
  // The clamp bounds the value: a difference of -5 ms becomes 0, and 90,000,000 ms becomes
  // 86,400,000.
  properties["duration_ms"] = std::clamp<std::int64_t>(elapsed, 0, day_ms);
  return properties;
}

void report_git_operation(const Core& core, GitOperation operation, std::chrono::steady_clock::time_point started,
                          const git::GitError* error, std::source_location where) {
  const auto sink = core.telemetry;
  // Without a sink neither the event nor the fault is sent.
  if (!sink) return;
  if (sink->capture)
    sink->capture("git_operation_completed",
                  git_operation_properties(operation, started, std::chrono::steady_clock::now(), error));
  // A Parse error also raises the fault, at the caller's source location, which the header
  // defaults at the call site; a sink with only `fault` set still gets it.
  if (error != nullptr && error->kind() == git::GitError::Kind::Parse && sink->fault) sink->fault("GitParse", where);
}

}  // namespace commands
