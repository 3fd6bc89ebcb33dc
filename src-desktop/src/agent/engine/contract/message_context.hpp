#pragma once

// The context records a message carries beside its text: each names something the agent is to see
// (an attachment of the message, or a record of a kind only the front end and the renderer know).
//
// Lists of context records are built once, in message_context.cpp, not in every unit that copies a
// context.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "model/json/declare.hpp"

namespace agent::engine::contract {

// A record that brings one of the message's attachments to the agent.
struct AttachmentContextRecord {
  std::uint8_t version = 0;
  std::string context_id;     // links in the message text name the record by it
  std::string label;
  std::string attachment_id;  // the ChatAttachment's id
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  bool operator==(const AttachmentContextRecord&) const = default;
};

// The records the engine reads field by field, told apart by "kind": whether the named attachment
// is an image or a file.
struct KnownContextRecord {
  enum class Kind : std::uint8_t { image, file };
  Kind kind = Kind::image;
  AttachmentContextRecord attachment;
  bool operator==(const KnownContextRecord&) const = default;
};

// A record of any other kind is passed through whole, every key kept. Its JSON object is compared
// as a JSON value: the same keys with equal values, in any order.
struct ContextRecord {
  using Known = KnownContextRecord;
  using Opaque = boost::json::object;
  std::variant<Known, Opaque> form;
  bool operator==(const ContextRecord&) const = default;
};

struct MessageContext {
  std::uint8_t version = 0;  // only 1 is accepted with a message
  std::vector<ContextRecord> records;
  bool operator==(const MessageContext&) const = default;
};

// The two messages of the record-list reader, besides the errors of an attachment record's fields.
inline constexpr std::string_view context_kind_missing = "a context record names its kind";
inline constexpr std::string_view context_record_incomplete =
    "a context record has version 1, a contextId, a kind, and a label";

// Compact text; an opaque record's keys come out in ascending byte order.
std::string write(const MessageContext& context);
std::string write(const ContextRecord& record);
std::string write(const std::vector<ContextRecord>& records);
// The same keys and values as a value tree, for commands built as trees.
boost::json::value to_value(const MessageContext& context);

// A stored context: {"version", "records"}, both required.
std::expected<MessageContext, json::Error> read_message_context(std::string_view text);
std::expected<MessageContext, json::Error> read_message_context_value(const boost::json::value& value);

// The optional "context" argument of the commands that send or edit a message: absent or null is no
// context. The error's message is the reader's; the command layer frames it.
std::expected<std::optional<MessageContext>, json::Error> read_context_argument(
    const boost::json::object& arguments);

}  // namespace agent::engine::contract

// Built once, in message_context.cpp.
extern template class std::vector<agent::engine::contract::ContextRecord>;

// A context record decides its form from "kind" before it is read: see message_context.cpp.
template <>
struct json::Codec<agent::engine::contract::ContextRecord> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::object);
  static std::string expected() { return "a context record"; }
  static void write(json::Writer& w, const agent::engine::contract::ContextRecord& record);
  static bool read(json::Reader& r, agent::engine::contract::ContextRecord& record);
};

// Read and written out of line: the tables live in message_context_codec.hpp, the reader and
// writer are built once, in message_context.cpp.
JSON_CODEC(agent::engine::contract::KnownContextRecord::Kind, enumeration, "KnownContextRecord");
JSON_CODEC(agent::engine::contract::AttachmentContextRecord, record, "AttachmentContextRecord");
JSON_CODEC(agent::engine::contract::KnownContextRecord, inline_record, "KnownContextRecord");
JSON_CODEC(agent::engine::contract::MessageContext, record, "MessageContext");

