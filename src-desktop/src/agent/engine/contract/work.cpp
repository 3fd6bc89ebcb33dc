/*
 * Builds, once, the JSON readers and writers for WorkStatus and ThreadTokenUsageSnapshot from the
 * tables in work_codec.hpp, and defines work.hpp's free functions as one-line forwards to the
 * generic json calls those builds back.
 */
#include "agent/engine/contract/work.hpp"

#include "agent/engine/contract/work_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers work.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::WorkStatus);
JSON_CODEC_BUILD(agent::engine::contract::ThreadTokenUsageSnapshot);

namespace agent::engine::contract {

void write_to(std::string& out, WorkStatus status) { json::write_to(out, status); }

std::string write(WorkStatus status) { return json::write(status); }

boost::json::value to_value(WorkStatus status) { return json::to_value(status); }

// Takes a value that is already parsed; neither type has a text reader here.
std::expected<WorkStatus, json::Error> read_work_status_value(const boost::json::value& value) {
  return json::read_value<WorkStatus>(value);
}

void write_to(std::string& out, const ThreadTokenUsageSnapshot& usage) { json::write_to(out, usage); }

std::string write(const ThreadTokenUsageSnapshot& usage) { return json::write(usage); }

boost::json::value to_value(const ThreadTokenUsageSnapshot& usage) { return json::to_value(usage); }

std::expected<ThreadTokenUsageSnapshot, json::Error> read_thread_token_usage_value(const boost::json::value& value) {
  return json::read_value<ThreadTokenUsageSnapshot>(value);
}

}  // namespace agent::engine::contract
