#pragma once

// One entry of a conversation's history as a hand-off gives it to another provider conversation.
// It stands apart from message.hpp so that the hand-off record, which keeps a list of them, needs
// nothing of the message records.
//
// Lists of historical messages are built once, in historical_message.cpp, not in every unit that
// copies a hand-off.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace agent::engine::contract {

enum class HistoricalMessageRole : std::uint8_t { user, assistant };

// "runStatus", "status" and "kind" hold the JSON names of other records' values as plain text: the
// history is handed on as it was, never interpreted here.
struct HistoricalMessage {
  HistoricalMessageRole role = HistoricalMessageRole::user;
  std::string text;
  std::optional<std::string> run_status;
  std::string thread_id;
  std::optional<std::string> run_id;
  std::string item_id;
  std::optional<std::string> provider_thread_id;
  std::string status;
  std::string kind;

  bool operator==(const HistoricalMessage&) const = default;
};

// Compact text with no line break anywhere (a line break inside a text is escaped), so that the
// hand-off text can hold one message per line.
void write_to(std::string& out, const HistoricalMessage& message);
std::string write(const HistoricalMessage& message);
boost::json::value to_value(const HistoricalMessage& message);

// A JSON array of messages, in order; the first element that does not read fails the whole list.
std::expected<std::vector<HistoricalMessage>, json::Error> read_historical_messages(std::string_view text);
std::expected<std::vector<HistoricalMessage>, json::Error> read_historical_messages_value(
    const boost::json::value& value);

}  // namespace agent::engine::contract

// Built once, in historical_message.cpp.
extern template class std::vector<agent::engine::contract::HistoricalMessage>;

// Read and written out of line: the tables live in historical_message_codec.hpp, the reader and
// writer are built once, in historical_message.cpp.
JSON_CODEC(agent::engine::contract::HistoricalMessageRole, enumeration, "HistoricalMessageRole");
JSON_CODEC(agent::engine::contract::HistoricalMessage, record, "HistoricalMessage");

