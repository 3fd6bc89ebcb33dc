#pragma once

// What the change commands tell telemetry about the git work they did: one event
// "git_operation_completed" per timed operation (its kind, outcome, error kind and duration), and a
// program fault "GitParse" when git's output did not have the expected form. Nothing is sent while
// no telemetry service runs in this process (Core::telemetry is empty).

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string_view>

#include <boost/json/object.hpp>

#include "git/error.hpp"

namespace commands {

struct Core;

// The telemetry service as the commands see it; the service itself fills it in when it opens.
struct TelemetrySink {
  // The event with its properties; never fails the caller.
  std::function<void(std::string_view event, boost::json::object properties)> capture;
  // A program fault of this kind ("GitParse", ...) at this place in the code.
  std::function<void(std::string_view kind, std::source_location where)> fault;
};

enum class GitOperation : std::uint8_t { commit, fetch, pull, push, checkout };

// "commit", "fetch", "pull", "push", "checkout".
std::string_view operation_text(GitOperation operation);

// The properties of one "git_operation_completed" event: "operation", "outcome", "error_kind",
// "duration_ms" (whole milliseconds since `started`, at most a day, 0 for a clock that went back).
boost::json::object git_operation_properties(GitOperation operation, std::chrono::steady_clock::time_point started,
                                             std::chrono::steady_clock::time_point ended, const git::GitError* error);

// Sends the event (and the "GitParse" fault for a Parse error) when telemetry runs; `error` is null
// on success.
void report_git_operation(const Core& core, GitOperation operation, std::chrono::steady_clock::time_point started,
                          const git::GitError* error,
                          std::source_location where = std::source_location::current());

}  // namespace commands
