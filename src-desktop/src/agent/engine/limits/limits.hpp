#pragma once

// Resuming a thread whose run stopped at the provider's usage limit. While the thread keeps a limit
// recovery with "autoResume" set, the usage-limit task looks at every thread-list row once per tick
// and, for each row whose reset time has passed, dispatches the message command of `continuation`
// (as the application itself). The command id is derived from the recovery, so a recovery is
// resumed at most once however often the task looks: a second dispatch of the same id is answered
// from the first one's receipt. The rules here are pure; the task itself lives with the engine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::limits {

// The text of the message that resumes a run.
inline constexpr std::string_view resume_text = "Continue where you left off.";
// What every resume command id starts with.
inline constexpr std::string_view command_prefix = "limit-resume-";

// The task's timings; tests shorten them.
struct Timings {
  std::chrono::milliseconds tick{5000};
};

// Milliseconds since 1970 of an RFC 3339 time (any offset); nothing for another text or a time before
// 1970.
std::optional<std::uint64_t> reset_ms(std::string_view text);

// Whether the row describes a run that stopped at a usage limit and could be resumed after its reset:
// a failed thread whose last error is a usage limit, with a latest run and nothing active or pending,
// not archived or settled, whose reset time reads and lies after the run ended.
bool recoverable(const contract::ThreadShell& row);

// "limit-resume-" and the SHA-256 (lower-case hexadecimal) of "<thread id>:<run id>:<reset at>:<request id>".
std::string command_id(std::string_view thread_id, std::string_view run_id, std::string_view reset_at,
                       std::string_view request_id);

// The "message.dispatch" that resumes the row's run once its reset time has come (`now` at or after
// it), for a recoverable row whose recovery asks for an automatic resume, names the row's latest run
// and reset time and carries a request id. Nothing otherwise.
std::optional<contract::command::MessageDispatch> continuation(const contract::ThreadShell& row,
                                                               time::DateTimeUtc now);

// One pass of the task: the continuations of the rows that are due, in the rows' order. The task
// dispatches each (as the application itself) before the next and ignores the outcome.
std::vector<contract::command::MessageDispatch> continuations(std::span<const contract::ThreadShell> rows,
                                                              time::DateTimeUtc now);

}  // namespace agent::engine::limits
