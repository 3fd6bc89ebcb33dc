/*
 * Builds, in this one unit, the JSON readers and writers of every thread record from the tables in
 * thread_codec.hpp, and the defaulted special members of AppThread. The free functions below are
 * thin entry points onto those codecs. Callers pass an AppThread or a LimitRecoveryUpdate and get
 * back text or a Boost.JSON value. Or they pass text or a parsed value and get back a
 * std::expected that holds either the record or a json::Error.
 */
#include "agent/engine/contract/thread.hpp"

#include "agent/engine/contract/thread_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers thread.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::ThreadRelationship);
JSON_CODEC_BUILD(agent::engine::contract::SettledOverride);
JSON_CODEC_BUILD(agent::engine::contract::UnsettleReason);
JSON_CODEC_BUILD(agent::engine::contract::AppThreadLineage);
JSON_CODEC_BUILD(agent::engine::contract::NodeForkSource);
JSON_CODEC_BUILD(agent::engine::contract::ThreadForkSource);
JSON_CODEC_BUILD(agent::engine::contract::LimitRecovery);
JSON_CODEC_BUILD(agent::engine::contract::LimitRecoveryUpdate);
JSON_CODEC_BUILD(agent::engine::contract::AppThread);

namespace agent::engine::contract {

std::string to_json(const AppThread& thread) { return json::write(thread); }
boost::json::value to_json_value(const AppThread& thread) { return json::to_value(thread); }

std::expected<AppThread, json::Error> read_app_thread(std::string_view text) { return json::read<AppThread>(text); }

std::expected<AppThread, json::Error> read_app_thread_value(const boost::json::value& value) {
  return json::read_value<AppThread>(value);
}

std::string to_json(const LimitRecoveryUpdate& update) { return json::write(update); }
boost::json::value to_json_value(const LimitRecoveryUpdate& update) { return json::to_value(update); }

std::expected<LimitRecoveryUpdate, json::Error> read_limit_recovery_update_value(const boost::json::value& value) {
  return json::read_value<LimitRecoveryUpdate>(value);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

AppThread::AppThread() = default;
AppThread::AppThread(const AppThread&) = default;
// Declared noexcept so that a std::vector of threads moves its elements, rather than copying them,
// when it grows.
AppThread::AppThread(AppThread&&) noexcept = default;
AppThread& AppThread::operator=(const AppThread&) = default;
AppThread& AppThread::operator=(AppThread&&) noexcept = default;
AppThread::~AppThread() = default;
// Compares all 21 members in declaration order. Two threads are equal only if every field matches,
// and an absent optional never equals a present one.
bool AppThread::operator==(const AppThread&) const = default;

}  // namespace agent::engine::contract
