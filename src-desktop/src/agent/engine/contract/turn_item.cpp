/*
 * Builds, in this one unit, the JSON readers and writers for TurnItem, TurnItemBody, and the
 * source, detail, intent and per-kind body records listed with them. It also builds the
 * out-of-line special members of TurnItemBody and TurnItem and the vector of TurnItem. Writing
 * comes in three forms: appending to a caller's string, returning a new string, or returning a
 * Boost.JSON value. Reading takes either text or an already parsed value, and returns the item or
 * a json::Error.
 */
#include "agent/engine/contract/turn_item.hpp"

#include "agent/engine/contract/turn_item_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers turn_item.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::TurnItem);
JSON_CODEC_BUILD(agent::engine::contract::ToolActivitySourceKind);
JSON_CODEC_BUILD(agent::engine::contract::ToolActivitySource);
JSON_CODEC_BUILD(agent::engine::contract::FileChangeDetail);
JSON_CODEC_BUILD(agent::engine::contract::FileSearchResult);
JSON_CODEC_BUILD(agent::engine::contract::WebSearchResult);
JSON_CODEC_BUILD(agent::engine::contract::UserMessageInputIntent);
JSON_CODEC_BUILD(agent::engine::contract::HandoffBody);
JSON_CODEC_BUILD(agent::engine::contract::UserMessageBody);
JSON_CODEC_BUILD(agent::engine::contract::AssistantMessageBody);
JSON_CODEC_BUILD(agent::engine::contract::ReasoningBody);
JSON_CODEC_BUILD(agent::engine::contract::ProposedPlanBody);
JSON_CODEC_BUILD(agent::engine::contract::TodoListBody);
JSON_CODEC_BUILD(agent::engine::contract::UserInputRequestBody);
JSON_CODEC_BUILD(agent::engine::contract::FileChangeBody);
JSON_CODEC_BUILD(agent::engine::contract::CommandExecutionBody);
JSON_CODEC_BUILD(agent::engine::contract::FileSearchBody);
JSON_CODEC_BUILD(agent::engine::contract::WebSearchBody);
JSON_CODEC_BUILD(agent::engine::contract::ApprovalRequestBody);
JSON_CODEC_BUILD(agent::engine::contract::CheckpointBody);
JSON_CODEC_BUILD(agent::engine::contract::RunInterruptRequestBody);
JSON_CODEC_BUILD(agent::engine::contract::RunInterruptResultBody);
JSON_CODEC_BUILD(agent::engine::contract::SystemNoticeBody);
JSON_CODEC_BUILD(agent::engine::contract::ErrorBody);
JSON_CODEC_BUILD(agent::engine::contract::CompactionBody);
JSON_CODEC_BUILD(agent::engine::contract::SubagentBody);
JSON_CODEC_BUILD(agent::engine::contract::DynamicToolBody);
JSON_CODEC_BUILD(agent::engine::contract::TurnItemBody);

namespace agent::engine::contract {

// Appends to out without clearing it, so a caller can write several items into one buffer, the way
// the row-array writer in thread_shell.cpp writes rows.
void write_to(std::string& out, const TurnItem& item) { json::write_to(out, item); }

std::string write(const TurnItem& item) { return json::write(item); }

boost::json::value to_value(const TurnItem& item) { return json::to_value(item); }

std::expected<TurnItem, json::Error> read_turn_item(std::string_view text) { return json::read<TurnItem>(text); }

// This reader is for an item already parsed into a Boost.JSON value, so the text is not parsed a
// second time.
std::expected<TurnItem, json::Error> read_turn_item_value(const boost::json::value& value) {
  return json::read_value<TurnItem>(value);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

TurnItemBody::TurnItemBody() = default;
TurnItemBody::TurnItemBody(const TurnItemBody&) = default;
TurnItemBody::TurnItemBody(TurnItemBody&&) noexcept = default;
TurnItemBody& TurnItemBody::operator=(const TurnItemBody&) = default;
TurnItemBody& TurnItemBody::operator=(TurnItemBody&&) noexcept = default;
TurnItemBody::~TurnItemBody() = default;
bool TurnItemBody::operator==(const TurnItemBody&) const = default;

TurnItem::TurnItem() = default;
TurnItem::TurnItem(const TurnItem&) = default;
// Declared noexcept so that the std::vector<TurnItem> built below moves items, rather than copying
// them, when it reallocates.
TurnItem::TurnItem(TurnItem&&) noexcept = default;
TurnItem& TurnItem::operator=(const TurnItem&) = default;
TurnItem& TurnItem::operator=(TurnItem&&) noexcept = default;
TurnItem::~TurnItem() = default;
bool TurnItem::operator==(const TurnItem&) const = default;

}  // namespace agent::engine::contract

// Explicit instantiation of std::vector<TurnItem> in this unit, beside the special members it
// calls.
template class std::vector<agent::engine::contract::TurnItem>;
