/*
 * Builds, in this unit alone, the JSON codecs of the thread-list row and of its summary and task
 * records. It also builds the out-of-line special members of PendingBackgroundTask and
 * ThreadShell, and the vectors of both. The writers produce text for one row, a JSON array of
 * rows, or a Boost.JSON value. read_thread_shell turns stored text back into a row or a
 * json::Error.
 */
#include "agent/engine/contract/thread_shell.hpp"

#include "agent/engine/contract/thread_shell_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers thread_shell.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::ShellThreadStatus);
JSON_CODEC_BUILD(agent::engine::contract::ActivityRunStatus);
JSON_CODEC_BUILD(agent::engine::contract::LatestVisibleMessageSummary);
JSON_CODEC_BUILD(agent::engine::contract::PendingRuntimeRequestSummary);
JSON_CODEC_BUILD(agent::engine::contract::pending_task::Subagent);
JSON_CODEC_BUILD(agent::engine::contract::pending_task::Command);
JSON_CODEC_BUILD(agent::engine::contract::pending_task::Monitor);
JSON_CODEC_BUILD(agent::engine::contract::pending_task::BackgroundTask);
JSON_CODEC_BUILD(agent::engine::contract::PendingBackgroundTask);
JSON_CODEC_BUILD(agent::engine::contract::ThreadShell);

namespace agent::engine::contract {

std::string to_json(const ThreadShell& row) { return json::write(row); }

// Appends each row's text straight into one string with json::write_to instead of building a
// Boost.JSON array. For two rows A and B the result is "[" then A, "," and B, then "]". An empty
// span gives "[]".
std::string to_json(std::span<const ThreadShell> rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    json::write_to(out, rows[i]);
  }
  out += ']';
  return out;
}

boost::json::value to_json_value(const ThreadShell& row) { return json::to_value(row); }

std::expected<ThreadShell, json::Error> read_thread_shell(std::string_view text) {
  return json::read<ThreadShell>(text);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

// The defaulted constructor value-initialises the variant's first alternative, so a new task holds
// an empty pending_task::Subagent.
PendingBackgroundTask::PendingBackgroundTask() = default;
PendingBackgroundTask::PendingBackgroundTask(const PendingBackgroundTask&) = default;
PendingBackgroundTask::PendingBackgroundTask(PendingBackgroundTask&&) noexcept = default;
PendingBackgroundTask& PendingBackgroundTask::operator=(const PendingBackgroundTask&) = default;
PendingBackgroundTask& PendingBackgroundTask::operator=(PendingBackgroundTask&&) noexcept = default;
PendingBackgroundTask::~PendingBackgroundTask() = default;
bool PendingBackgroundTask::operator==(const PendingBackgroundTask&) const = default;

ThreadShell::ThreadShell() = default;
ThreadShell::ThreadShell(const ThreadShell&) = default;
ThreadShell::ThreadShell(ThreadShell&&) noexcept = default;
ThreadShell& ThreadShell::operator=(const ThreadShell&) = default;
ThreadShell& ThreadShell::operator=(ThreadShell&&) noexcept = default;
ThreadShell::~ThreadShell() = default;
bool ThreadShell::operator==(const ThreadShell&) const = default;

}  // namespace agent::engine::contract

// These explicit instantiations supply the vector members that the header's extern template
// declarations keep other units from building.
template class std::vector<agent::engine::contract::PendingBackgroundTask>;
template class std::vector<agent::engine::contract::ThreadShell>;
