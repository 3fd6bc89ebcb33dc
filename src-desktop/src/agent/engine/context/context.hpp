#pragma once

// The meaning of a message's context records. A message may carry records that point at one of its
// saved attachments (image and file records) or that the front end defines and the engine keeps as
// raw JSON objects; the message text refers to records through inline links written like Markdown
// links with a "q7-context://v1/<kind>/<context id>" target. Here: the checks a message's records
// must pass before the engine accepts the message, the rendering of text and records into what the
// agent program reads, the renaming of attachment ids once the attachments are saved, and the
// escaping that keeps record data from breaking the rendered block. All of it is pure.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/engine/contract/message_context.hpp"

namespace agent::engine::context {

// The version of a message context and of every attachment record.
inline constexpr std::uint8_t version = 1;
inline constexpr std::size_t max_records = 200;
// Of the record list written as compact JSON.
inline constexpr std::size_t max_records_bytes = 16'000'000;
// In characters (Unicode scalar values).
inline constexpr std::size_t max_label_chars = 200;
inline constexpr std::size_t max_name_chars = 255;
inline constexpr std::size_t max_mime_type_chars = 100;
// In bytes.
inline constexpr std::size_t max_id_bytes = 128;

// The wrapper element of the rendered records and the element of one record.
inline constexpr std::string_view block_tag = "q7_context";
inline constexpr std::string_view element_tag = "context";
// What a link's target starts with.
inline constexpr std::string_view link_prefix = "q7-context://v1/";

// Nothing when the context is acceptable; else the user-facing message of the first rule that fails.
std::optional<std::string> validate(const contract::MessageContext& context);

// The text for the agent program and the ids of the attachments its block describes. The caller adds
// generic attachment lines only for the saved files whose ids are not in the set.
struct Projection {
  std::string text;
  std::set<std::string> attachment_ids;

  bool operator==(const Projection&) const = default;
};

// Rewrites every context link of `text` into a readable reference and appends one "q7_context" block
// with one element per record the links name. `records` is absent for a message without context;
// `saved_paths` are the full paths of the turn's saved attachment files (a record's attachment id is
// the file name of its saved file). A text without links comes back unchanged with an empty set.
Projection project(std::string_view text, const std::vector<contract::ContextRecord>* records,
                   std::span<const std::string> saved_paths);

// Gives every image or file record whose attachment id is a `from` of the pairs the matching `to`;
// of several pairs with the same `from`, the last one given wins. Raw records stay as they are.
void remap_attachments(std::vector<contract::ContextRecord>& records,
                       std::span<const std::pair<std::string, std::string>> pairs);

// "&", double quote, "<" and ">" as character references, for attribute values of the block.
std::string escape_attribute(std::string_view text);

// Writes as "&lt;" only a "<" that opens or closes the block tag or the element tag (in any ASCII
// case, not followed by a letter, digit or "_"); everything else is copied.
std::string escape_payload(std::string_view text);

}  // namespace agent::engine::context
