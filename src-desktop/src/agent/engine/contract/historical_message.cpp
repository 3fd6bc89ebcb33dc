/*
 * Builds the reader and writer of the role enumeration and of the message from
 * historical_message_codec.hpp, exposes them through the free functions the header declares, and
 * instantiates the message vector that the header's extern declaration names.
 */
#include "agent/engine/contract/historical_message.hpp"

#include "agent/engine/contract/historical_message_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers historical_message.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::HistoricalMessageRole);
JSON_CODEC_BUILD(agent::engine::contract::HistoricalMessage);

namespace agent::engine::contract {

void write_to(std::string& out, const HistoricalMessage& message) { json::write_to(out, message); }

std::string write(const HistoricalMessage& message) { return json::write(message); }

boost::json::value to_value(const HistoricalMessage& message) { return json::to_value(message); }

// The whole array is read as one vector, so a single element that does not read returns the error
// and no partial list.
std::expected<std::vector<HistoricalMessage>, json::Error> read_historical_messages(std::string_view text) {
  return json::read<std::vector<HistoricalMessage>>(text);
}

std::expected<std::vector<HistoricalMessage>, json::Error> read_historical_messages_value(
    const boost::json::value& value) {
  return json::read_value<std::vector<HistoricalMessage>>(value);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

template class std::vector<agent::engine::contract::HistoricalMessage>;
