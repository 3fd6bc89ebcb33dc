#pragma once

// The life-cycle state of one piece of agent work (a turn item or a subagent's task), and the
// context-window usage of a provider thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/fwd.hpp>

#include "agent/engine/contract/provider.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// The first four values are open work, the last four ended work.
enum class WorkStatus : std::uint8_t {
  idle,
  pending,
  running,
  waiting,
  completed,
  failed,
  cancelled,
  interrupted,
};

// Unfinished work, idle included: a subagent in such a state is pending background work of its
// thread.
constexpr bool is_unfinished(WorkStatus status) noexcept {
  return status == WorkStatus::idle || status == WorkStatus::pending || status == WorkStatus::running ||
         status == WorkStatus::waiting;
}

// Work in flight: pending, running or waiting; unfinished work that is not idle. Interrupting or
// closing work stops these and leaves idle work as it is.
constexpr bool is_in_flight(WorkStatus status) noexcept {
  return status == WorkStatus::pending || status == WorkStatus::running || status == WorkStatus::waiting;
}

// The context-window usage of one provider thread as the provider last reported it. Equality
// compares the cost amount numerically, so a NaN amount never equals itself.
struct ThreadTokenUsageSnapshot {
  std::uint64_t used_tokens = 0;
  std::optional<std::uint64_t> total_processed_tokens;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_output_tokens;
  std::optional<TokenCost> cost;

  bool operator==(const ThreadTokenUsageSnapshot&) const = default;
};

void write_to(std::string& out, WorkStatus status);
std::string write(WorkStatus status);
boost::json::value to_value(WorkStatus status);
std::expected<WorkStatus, json::Error> read_work_status_value(const boost::json::value& value);

void write_to(std::string& out, const ThreadTokenUsageSnapshot& usage);
std::string write(const ThreadTokenUsageSnapshot& usage);
boost::json::value to_value(const ThreadTokenUsageSnapshot& usage);
std::expected<ThreadTokenUsageSnapshot, json::Error> read_thread_token_usage_value(const boost::json::value& value);

}  // namespace agent::engine::contract

// Read and written out of line: the tables live in work_codec.hpp, the reader and
// writer are built once, in work.cpp.
JSON_CODEC(agent::engine::contract::WorkStatus, enumeration, "WorkStatus");
JSON_CODEC(agent::engine::contract::ThreadTokenUsageSnapshot, record, "ThreadTokenUsageSnapshot");

