#include "agent/engine/contract/provider_session.hpp"

#include "model/json/codec.hpp"

namespace agent::engine::contract {

std::string to_json(ProviderTurnStatus status) { return json::write(status); }
boost::json::value to_json_value(ProviderTurnStatus status) { return json::to_value(status); }

std::string to_json(const ProviderSession& session) { return json::write(session); }
boost::json::value to_json_value(const ProviderSession& session) { return json::to_value(session); }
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
