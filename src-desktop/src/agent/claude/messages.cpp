// Message blocks: the program streams a message's blocks as they are generated ("stream_event"),
// then sends the whole message ("assistant"). Streamed text and thinking blocks start items at once
// and feed them with deltas; the complete message completes the same items, found again by id.

#include <utility>

#include "agent/claude/tool_items.hpp"
#include "agent/claude/translate.hpp"
#include "agent/claude/translate_parts.hpp"
#include "base/lenient_json.hpp"

namespace agent::claude {

namespace lenient = base::lenient;

namespace {

using detail::emit;
using detail::LineContext;
using model::AgentEvent;

// A missing or non-integer index reads as 0, so all such events address block 0.
std::uint64_t block_index(const boost::json::value* event) {
  return lenient::count(lenient::member(event, "index")).value_or(0);
}

// Stores the tool item; true when one was stored under that id before.
bool remember_tool(ClaudeState& state, const model::Item& item) {
  // Inserts or replaces the item under the lock and reports whether the id was already present.
  return state.items.with([&](auto& items) {
    const bool had = items.contains(item.id);
    items.insert_or_assign(item.id, item);
    return had;
  });
}

// Opens an item as soon as a block starts. A tool_use block becomes a tool item at once and is
// stored, so the complete message updates it instead of starting it again. Text and thinking
// blocks get the id "<message id>:<index>", for example "msg_1:2" for index 2. That id is recorded
// in open so that deltas and the completion can find it. Other block types are ignored.
void block_start(const boost::json::value* event, ClaudeState& state, const LineContext& ctx,
                 std::vector<Translated>& out) {
  const std::uint64_t index = block_index(event);
  const auto* block = lenient::member(event, "content_block");
  // Without a message_start that carried an id, the ids fall back to "message:<index>".
  const std::string message_id = state.stream.with([](StreamBlocks& s) { return s.message_id.value_or("message"); });
  const auto type = lenient::text(lenient::member(block, "type"));
  if (!type) return;

  if (*type == "tool_use") {
    auto tool = tool_item(lenient::text_or_empty(lenient::member(block, "id")),
                          lenient::text_or_empty(lenient::member(block, "name")),
                          lenient::copy_or_null(lenient::member(block, "input")), ctx.turn_id, ctx.parent, ctx.now);
    // A repeated start for the same tool id replaces the stored item and still emits ItemStarted.
    remember_tool(state, tool.item);
    emit(out, AgentEvent::ItemStarted{.item = std::move(tool.item)});  // the complete message reports the plan
    return;
  }
  if (*type != "text" && *type != "thinking") return;

  const bool text = *type == "text";
  std::string item_id = message_id + ":" + std::to_string(index);
  state.stream.with([&](StreamBlocks& s) {
    s.open.insert_or_assign(index, StreamBlock{item_id, text ? StreamBlock::Kind::text : StreamBlock::Kind::thinking});
  });
  model::ItemBody body = text ? model::ItemBody(model::ItemBody::AssistantMessage{})
                              : model::ItemBody(model::ItemBody::Reasoning{});
  emit(out, AgentEvent::ItemStarted{.item = model::Item{
                                        .id = std::move(item_id),
                                        .turn_id = ctx.turn_id,
                                        .parent_id = ctx.parent,
                                        .body = std::move(body),
                                        .started_at = ctx.now,
                                    }});
}

// Forwards a delta only when its index names an open block of the matching kind. A delta for an
// unknown index, a text delta on a thinking block, and any other delta type are all dropped.
void block_delta(const boost::json::value* event, ClaudeState& state, std::vector<Translated>& out) {
  const std::uint64_t index = block_index(event);
  // The block is copied out, so the lock is not held while the event is built.
  auto block = state.stream.with([&](StreamBlocks& s) -> std::optional<StreamBlock> {
    auto it = s.open.find(index);
    if (it == s.open.end()) return std::nullopt;
    return it->second;
  });
  if (!block) return;
  const auto* delta = lenient::member(event, "delta");
  const auto type = lenient::text(lenient::member(delta, "type"));
  using Kind = AgentEvent::TextDelta::Kind;
  if (type == "text_delta" && block->kind == StreamBlock::Kind::text) {
    emit(out, AgentEvent::TextDelta{.kind = Kind::message,
                                    .index = static_cast<std::uint32_t>(index),
                                    .item_id = block->item_id,
                                    .delta = lenient::text_or_empty(lenient::member(delta, "text"))});
  } else if (type == "thinking_delta" && block->kind == StreamBlock::Kind::thinking) {
    emit(out, AgentEvent::TextDelta{.kind = Kind::reasoning,
                                    .index = static_cast<std::uint32_t>(index),
                                    .item_id = block->item_id,
                                    .delta = lenient::text_or_empty(lenient::member(delta, "thinking"))});
  }
}

// A message inside a subagent names the model the subagent runs.
void subagent_model(const boost::json::value* message, ClaudeState& state, const LineContext& ctx,
                    std::vector<Translated>& out) {
  // Nothing is emitted for a top-level message, a model named "<synthetic>", an unknown parent, or
  // a model already recorded, so each change of model is reported once.
  const auto model = lenient::text(lenient::member(message, "model"));
  if (!model || !ctx.parent || *model == "<synthetic>") return;
  auto task = state.subagents.with([&](auto& tasks) -> std::optional<model::SubagentTask> {
    auto it = tasks.find(*ctx.parent);
    if (it == tasks.end() || it->second.model == *model) return std::nullopt;
    it->second.model = *model;
    return it->second;
  });
  if (task) emit(out, AgentEvent::SubagentUpdated{.task = std::move(*task)});
}

// The item carries the same time as both its start and its completion.
model::Item completed_item(std::string id, model::ItemBody body, const LineContext& ctx) {
  return model::Item{
      .id = std::move(id),
      .turn_id = ctx.turn_id,
      .parent_id = ctx.parent,
      .body = std::move(body),
      .started_at = ctx.now,
      .completed_at = ctx.now,
      .status = model::ItemStatus::completed,
  };
}

// Completes one block of the whole message. Text blocks with no text are skipped. Thinking and
// redacted thinking become reasoning items, whose text stays unset when empty. A tool use is
// stored and reports any plan; it emits ItemUpdated when streaming already started it, and
// ItemStarted otherwise. Other block types are ignored.
void message_block(const boost::json::value& element, const std::string& message_id, ClaudeState& state,
                   const LineContext& ctx, std::vector<Translated>& out) {
  const auto type = lenient::text(lenient::member(&element, "type"));
  if (!type) return;
  if (*type == "text") {
    std::string text = lenient::text_or_empty(lenient::member(&element, "text"));
    if (text.empty()) return;
    auto id = completed_block_id(state, message_id, StreamBlock::Kind::text);
    emit(out, AgentEvent::ItemCompleted{
                  .item = completed_item(std::move(id), model::ItemBody::AssistantMessage{std::move(text)}, ctx)});
  } else if (*type == "thinking" || *type == "redacted_thinking") {
    std::string text = lenient::text_or_empty(lenient::member(&element, "thinking"));
    auto id = completed_block_id(state, message_id, StreamBlock::Kind::thinking);
    model::ItemBody::Reasoning body;
    if (!text.empty()) body.text = std::move(text);
    emit(out, AgentEvent::ItemCompleted{.item = completed_item(std::move(id), std::move(body), ctx)});
  } else if (*type == "tool_use") {
    auto tool = tool_item(lenient::text_or_empty(lenient::member(&element, "id")),
                          lenient::text_or_empty(lenient::member(&element, "name")),
                          lenient::copy_or_null(lenient::member(&element, "input")), ctx.turn_id, ctx.parent, ctx.now);
    const bool seen = remember_tool(state, tool.item);
    if (tool.plan) emit(out, AgentEvent::PlanUpdated{.turn_id = ctx.turn_id, .steps = std::move(*tool.plan)});
    if (seen) {
      emit(out, AgentEvent::ItemUpdated{.item = std::move(tool.item)});
    } else {
      emit(out, AgentEvent::ItemStarted{.item = std::move(tool.item)});
    }
  }
}

// The size of the latest top-level request: what the conversation holds now.
void context_usage(const boost::json::value* message, ClaudeState& state, std::vector<Translated>& out) {
  // Sums the input, both cache and output counts. Example: 1,200 input, 300 cache read and 50
  // output give 1,550 tokens in use. A zero sum, or a sum equal to the stored one, emits nothing.
  const auto* usage = lenient::member(message, "usage");
  if (usage == nullptr || !usage->is_object()) return;
  std::uint64_t sum = 0;
  for (std::string_view key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"})
    sum += lenient::count(lenient::member(usage, key)).value_or(0);
  if (sum == 0) return;
  auto totals = state.usage.with([&](model::TokenUsage& u) -> std::optional<model::TokenUsage> {
    if (u.tokens_in_use == sum) return std::nullopt;
    u.tokens_in_use = sum;
    return u;
  });
  if (totals) emit(out, AgentEvent::TokenUsageUpdated{.usage = *totals});
}

}  // namespace

// Pairs a completed block with the earliest open streamed block of the same kind in the same
// message, and removes that block so the next completion of that kind takes the next one. Example:
// with open {0: text "m:0", 1: thinking "m:1", 2: text "m:2"}, two text completions get "m:0" and
// then "m:2". Blocks that were not streamed, or that belong to another message, get counter ids
// such as "m:c1" and "m:c2".
std::string completed_block_id(ClaudeState& state, std::string_view message_id, StreamBlock::Kind kind) {
  auto streamed = state.stream.with([&](StreamBlocks& s) -> std::optional<std::string> {
    if (s.message_id != message_id) return std::nullopt;
    for (auto it = s.open.begin(); it != s.open.end(); ++it) {  // in index order
      if (it->second.kind != kind) continue;
      std::string id = std::move(it->second.item_id);
      s.open.erase(it);
      return id;
    }
    return std::nullopt;
  });
  if (streamed) return *streamed;
  // The counter runs per message id and is shared by both kinds, so a thinking block and a text
  // block never receive the same counter id.
  const std::uint64_t n = state.block_counts.with([&](auto& counts) { return ++counts[std::string(message_id)]; });
  return std::string(message_id) + ":c" + std::to_string(n);
}

namespace detail {

// message_start records the new message id, left empty when the event has none, and clears the
// open blocks, so blocks of one message never pair with another's. Event types other than the
// three handled here are ignored.
void stream_event(const boost::json::object& line, ClaudeState& state, const LineContext& ctx,
                  std::vector<Translated>& out) {
  const auto* event = line.if_contains("event");
  const auto type = lenient::text(lenient::member(event, "type"));
  if (!type) return;
  if (*type == "message_start") {
    auto id = lenient::text(lenient::member(lenient::member(event, "message"), "id"));
    state.stream.with([&](StreamBlocks& s) {
      s.message_id = std::move(id);
      s.open.clear();
    });
  } else if (*type == "content_block_start") {
    block_start(event, state, ctx, out);
  } else if (*type == "content_block_delta") {
    block_delta(event, state, out);
  }
}

void assistant(const boost::json::object& line, ClaudeState& state, const LineContext& ctx,
               std::vector<Translated>& out) {
  // Only a top-level message with an authentication_failed error sets the flag; nothing in this
  // file clears it.
  if (!ctx.parent && lenient::is_text(line.if_contains("error"), "authentication_failed")) state.auth_failed = true;
  const auto* message = line.if_contains("message");
  const std::string message_id = lenient::text(lenient::member(message, "id")).value_or("message");
  const auto* content = lenient::member(message, "content");
  // A message without a content array yields nothing at all, neither a subagent model nor usage.
  if (content == nullptr || !content->is_array()) return;

  subagent_model(message, state, ctx, out);
  for (const auto& element : content->get_array()) message_block(element, message_id, state, ctx, out);
  // Subagent messages are left out, so the total follows the top-level conversation only.
  if (!ctx.parent) context_usage(message, state, out);
}

}  // namespace detail

}  // namespace agent::claude
