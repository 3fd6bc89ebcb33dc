/*
 * This unit builds the JSON readers and writers and the copy, move, destroy and compare functions
 * that provider_session.hpp only declares. It also builds the three vector instantiations that the
 * header marks extern. The codec tables come in through provider_session_codec.hpp before the
 * JSON_CODEC_BUILD lines use them. Each to_json, to_json_value and read function below passes
 * straight to the generic json::write, to_value, read or read_value for its type. All wire rules
 * therefore live in the tables, and none live here.
 */
#include "agent/engine/contract/provider_session.hpp"

#include "agent/engine/contract/provider_session_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers provider_session.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::ProviderSessionStatus);
// The two status enums are built as well, though no function below takes them alone, because the
// session and thread records hold them as fields.
JSON_CODEC_BUILD(agent::engine::contract::ProviderSession);
JSON_CODEC_BUILD(agent::engine::contract::ProviderSessionDetached);
JSON_CODEC_BUILD(agent::engine::contract::ProviderThreadStatus);
JSON_CODEC_BUILD(agent::engine::contract::ProviderThread);
JSON_CODEC_BUILD(agent::engine::contract::ProviderTurnStatus);
JSON_CODEC_BUILD(agent::engine::contract::ProviderTurn);

namespace agent::engine::contract {

// The turn status alone gets writers but no reader. Its text comes from the same table that spells
// it inside a ProviderTurn.
std::string to_json(ProviderTurnStatus status) { return json::write(status); }
boost::json::value to_json_value(ProviderTurnStatus status) { return json::to_value(status); }

std::string to_json(const ProviderSession& session) { return json::write(session); }
boost::json::value to_json_value(const ProviderSession& session) { return json::to_value(session); }
// A read returns either the record or a json::Error. Each _value form takes an already parsed
// boost::json::value instead of text.
std::expected<ProviderSession, json::Error> read_provider_session(std::string_view text) {
  return json::read<ProviderSession>(text);
}
std::expected<ProviderSession, json::Error> read_provider_session_value(const boost::json::value& value) {
  return json::read_value<ProviderSession>(value);
}

std::string to_json(const ProviderSessionDetached& detached) { return json::write(detached); }
boost::json::value to_json_value(const ProviderSessionDetached& detached) { return json::to_value(detached); }
std::expected<ProviderSessionDetached, json::Error> read_provider_session_detached(std::string_view text) {
  return json::read<ProviderSessionDetached>(text);
}
std::expected<ProviderSessionDetached, json::Error> read_provider_session_detached_value(
    const boost::json::value& value) {
  return json::read_value<ProviderSessionDetached>(value);
}

std::string to_json(const ProviderThread& thread) { return json::write(thread); }
boost::json::value to_json_value(const ProviderThread& thread) { return json::to_value(thread); }
std::expected<ProviderThread, json::Error> read_provider_thread(std::string_view text) {
  return json::read<ProviderThread>(text);
}
std::expected<ProviderThread, json::Error> read_provider_thread_value(const boost::json::value& value) {
  return json::read_value<ProviderThread>(value);
}

std::string to_json(const ProviderTurn& turn) { return json::write(turn); }
boost::json::value to_json_value(const ProviderTurn& turn) { return json::to_value(turn); }
std::expected<ProviderTurn, json::Error> read_provider_turn(std::string_view text) {
  return json::read<ProviderTurn>(text);
}
std::expected<ProviderTurn, json::Error> read_provider_turn_value(const boost::json::value& value) {
  return json::read_value<ProviderTurn>(value);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

// Defaulting these here, not in the class body, keeps them memberwise while giving including units
// a single definition to call. Adding a member to the record needs no edit in this file.
ProviderSession::ProviderSession() = default;
ProviderSession::ProviderSession(const ProviderSession&) = default;
// Because the move constructor is noexcept, std::vector moves elements instead of copying them
// when it grows. This matters for the vector instantiations at the end of this file.
ProviderSession::ProviderSession(ProviderSession&&) noexcept = default;
ProviderSession& ProviderSession::operator=(const ProviderSession&) = default;
ProviderSession& ProviderSession::operator=(ProviderSession&&) noexcept = default;
ProviderSession::~ProviderSession() = default;
// Though defined out of line, it is still defaulted, so it compares every member in declaration
// order and a new member joins the comparison automatically.
bool ProviderSession::operator==(const ProviderSession&) const = default;

ProviderThread::ProviderThread() = default;
ProviderThread::ProviderThread(const ProviderThread&) = default;
ProviderThread::ProviderThread(ProviderThread&&) noexcept = default;
ProviderThread& ProviderThread::operator=(const ProviderThread&) = default;
ProviderThread& ProviderThread::operator=(ProviderThread&&) noexcept = default;
ProviderThread::~ProviderThread() = default;
bool ProviderThread::operator==(const ProviderThread&) const = default;

ProviderTurn::ProviderTurn() = default;
ProviderTurn::ProviderTurn(const ProviderTurn&) = default;
ProviderTurn::ProviderTurn(ProviderTurn&&) noexcept = default;
ProviderTurn& ProviderTurn::operator=(const ProviderTurn&) = default;
ProviderTurn& ProviderTurn::operator=(ProviderTurn&&) noexcept = default;
ProviderTurn::~ProviderTurn() = default;
bool ProviderTurn::operator==(const ProviderTurn&) const = default;

}  // namespace agent::engine::contract

// These explicit instantiation definitions match the extern template declarations in
// provider_session.hpp. Units that use these vectors rely on this unit for the members those
// declarations keep them from compiling.
template class std::vector<agent::engine::contract::ProviderSession>;
template class std::vector<agent::engine::contract::ProviderThread>;
template class std::vector<agent::engine::contract::ProviderTurn>;
