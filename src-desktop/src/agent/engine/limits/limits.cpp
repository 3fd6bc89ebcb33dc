/*
 * Decides, from a thread-list row alone, whether a run stopped by a usage limit may be resumed,
 * and builds the resume command for it. `recoverable` checks the row's own state, `continuation`
 * adds the recovery's own conditions and the time test, and `continuations` applies that to every
 * row of one pass. The command id is a hash of the recovery's fields, so passes that look at the
 * same recovery all produce the same id.
 */
#include "agent/engine/limits/limits.hpp"

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "git/sha256.hpp"

namespace agent::engine::limits {

// Any text that `DateTimeUtc::parse` rejects yields nothing. Callers treat that as not
// recoverable, never as already due.
std::optional<std::uint64_t> reset_ms(std::string_view text) {
  const auto parsed = time::DateTimeUtc::parse(text);
  if (!parsed) return std::nullopt;
  return parsed->as_ms();
}

bool recoverable(const contract::ThreadShell& row) {
  using contract::ProviderFailureClass;
  using contract::SettledOverride;
  using contract::ShellThreadStatus;

  if (row.status != ShellThreadStatus::failed) return false;
  if (row.last_error_class != ProviderFailureClass::usage_limit) return false;
  // A row without a latest run has nothing to continue. An archived or settled thread is left
  // alone.
  if (!row.latest_run_id || row.archived_at || row.settled_at) return false;
  // A missing override is allowed, but any override other than active counts as settled.
  if (row.settled_override && *row.settled_override != SettledOverride::active) return false;
  if (!row.usage_limit_reset_at || row.active_run_id || row.pending_runtime_request) return false;
  const auto reset = reset_ms(*row.usage_limit_reset_at);
  if (!reset) return false;
  // The run's completion time is compared with the reset, and the row's last update stands in when
  // that time is missing. A reset at or before that moment is stale: a run that ended at 10:00
  // with a reset at 09:00 gives false.
  const time::DateTimeUtc ended = row.latest_run_completed_at.value_or(row.updated_at);
  return ended.as_ms() < *reset;
}

std::string command_id(std::string_view thread_id, std::string_view run_id, std::string_view reset_at,
                       std::string_view request_id) {
  std::string key;
  key.reserve(thread_id.size() + run_id.size() + reset_at.size() + request_id.size() + 3);
  // For thread "t1", run "r1", reset "R" and request "q", the hashed key is "t1:r1:R:q".
  key.append(thread_id).append(":").append(run_id).append(":").append(reset_at).append(":").append(request_id);
  return std::string(command_prefix) + git::sha256_hex(key);
}

std::optional<contract::command::MessageDispatch> continuation(const contract::ThreadShell& row,
                                                               time::DateTimeUtc now) {
  if (!recoverable(row)) return std::nullopt;
  if (!row.limit_recovery || !row.limit_recovery->auto_resume) return std::nullopt;
  const contract::LimitRecovery& recovery = *row.limit_recovery;
  // The recovery must name the row's current run and reset time. A recovery left over from an
  // earlier run or an earlier limit is ignored.
  if (recovery.run_id != *row.latest_run_id || recovery.reset_at != *row.usage_limit_reset_at) return std::nullopt;
  const auto reset = reset_ms(recovery.reset_at);
  // A `now` equal to the reset already counts as due.
  if (!reset || now.as_ms() < *reset) return std::nullopt;
  if (!recovery.request_id) return std::nullopt;

  contract::command::MessageDispatch command;
  command.command_id = command_id(row.id, recovery.run_id, recovery.reset_at, *recovery.request_id);
  command.thread_id = row.id;
  // The message id reuses the command id, so a repeated dispatch also carries the same message id.
  command.message_id = command.command_id;
  command.text = std::string(resume_text);
  command.dispatch_mode = contract::dispatch::StartImmediately{};
  command.created_by = contract::Actor::user;
  command.creation_source = contract::CreationSource::server;
  command.usage_limit_continuation_of_run_id = recovery.run_id;
  command.usage_limit_recovery_request_id = recovery.request_id;
  return command;
}

std::vector<contract::command::MessageDispatch> continuations(std::span<const contract::ThreadShell> rows,
                                                              time::DateTimeUtc now) {
  std::vector<contract::command::MessageDispatch> due;
  for (const contract::ThreadShell& row : rows) {
    // Rows that yield nothing are skipped, and the rest keep the rows' order.
    if (auto command = continuation(row, now)) due.push_back(std::move(*command));
  }
  return due;
}

}  // namespace agent::engine::limits
