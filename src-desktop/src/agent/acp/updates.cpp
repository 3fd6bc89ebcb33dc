/*
 * Turns Agent Client Protocol session/update notifications and session/prompt answers into agent
 * events over the shared AcpState. translate_update routes each update by its sessionUpdate kind
 * to a small translator. Streamed message and thought chunks go through text_chunk, which keeps at
 * most one open item per kind in the state and closes the other kind first. Tool calls, plans
 * given as text and turn ends close both through close_texts. take_prompt_answer decides from the
 * turn tracker's prompt id list whether an answer ends the turn; finish_turn then resets the
 * tracker, adds the turn's usage to the running totals and emits the turn end and thread status.
 */
#include "agent/acp/updates.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/value.hpp>

#include "agent/acp/modes.hpp"
#include "agent/acp/tool_calls.hpp"
#include "agent/adapter/shown_text.hpp"
#include "base/lenient_json.hpp"

namespace agent::acp {

namespace lenient = base::lenient;

namespace {

using model::AgentEvent;
using model::Item;
using model::ItemBody;
using model::ItemStatus;

// Ids take the form "acp-<created_at>-<kind>-<n>"; for example, created_at 1700, kind "text" and n
// "3" give "acp-1700-text-3", so ids from different sessions of one state do not collide.
std::string item_id(const AcpState& state, std::string_view kind, std::string_view n) {
  return "acp-" + std::to_string(state.created_at) + "-" + std::string(kind) + "-" + std::string(n);
}

// fetch_add returns the value before the increment, so the first item of a state gets number 0 and
// each later one the next number, whatever its kind.
std::string next_item_id(AcpState& state, std::string_view kind) {
  return item_id(state, kind, std::to_string(state.item_sequence.fetch_add(1)));
}

// Builds an item that is finished when it is created: started_at equals completed_at, and the turn
// id is empty when no turn is active.
Item completed_item(AcpState& state, std::string id, ItemBody body) {
  const std::uint64_t now = state.now_ms();
  return Item{
      .id = std::move(id),
      .turn_id = state.active_turn().value_or(""),
      .body = std::move(body),
      .started_at = now,
      .completed_at = now,
      .status = ItemStatus::completed,
  };
}

void append(Events& to, Events more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The text a content block contributes to a streamed item, or none.
std::optional<std::string> chunk_text(const boost::json::value& block) {
  // Chunks of any other type, and a resource without text, leave `text` empty and give nothing.
  const std::string_view type = lenient::string_of(block, "type");
  std::string text;
  if (type == "text") {
    text = std::string(lenient::string_of(block, "text"));
  } else if (type == "image") {
    text = "[image]";
  } else if (type == "audio") {
    text = "[audio]";
  } else if (type == "resource") {
    const auto* resource = lenient::member(block, "resource");
    if (resource) text = std::string(lenient::string_of(*resource, "text"));
  } else if (type == "resource_link") {
    const auto* title = lenient::text_of(block, "title");
    const auto* name = lenient::text_of(block, "name");
    const std::string_view label = title ? std::string_view(*title) : name ? std::string_view(*name) : "resource";
    text = "[" + std::string(label) + "](" + std::string(lenient::string_of(block, "uri")) + ")";
  }
  // An empty text chunk yields no value, so text_chunk emits nothing and does not close the other
  // kind's open text.
  if (text.empty()) return std::nullopt;
  return text;
}

// Picks the locked slot that holds the open item of `kind`; each kind has its own slot, so a
// message and a thought can be open at the same time.
Locked<std::optional<OpenText>>& open_text(AcpState& state, TextKind kind) {
  return kind == TextKind::message ? state.message_text : state.thought_text;
}

Events plan_update(const boost::json::object& update, AcpState& state) {
  const auto* plan = lenient::member(update, "plan");
  if (!plan) return {};
  const boost::json::array* entries = lenient::array_of(*plan, "entries");
  // Entries are read from plan.entries, and otherwise from plan.items.entries.
  if (!entries) {
    if (const auto* items = lenient::member(*plan, "items")) entries = lenient::array_of(*items, "entries");
  }
  // A plan given as entries only replaces the plan steps; it leaves any open streamed text open.
  if (entries) {
    return {AgentEvent::PlanUpdated{std::nullopt, state.active_turn().value_or(""), plan_steps(*entries)}};
  }
  // A plan given only as text becomes a completed ProposedPlan item, so the streamed texts are
  // completed first to keep the events in order.
  const auto* content = lenient::text_of(*plan, "content");
  if (!content) return {};
  Events out = close_texts(state);
  out.emplace_back(AgentEvent::ItemCompleted{completed_item(
      state, next_item_id(state, "plan"), ItemBody::ProposedPlan{.text = adapter::bounded(std::string(*content))})});
  return out;
}

// Only counts that are present overwrite the stored ones; the event carries a copy of all the
// totals taken under the lock.
Events usage_update(const boost::json::object& update, AcpState& state) {
  const auto size = lenient::count(lenient::member(update, "size"));
  const auto used = lenient::count(lenient::member(update, "used"));
  auto totals = state.usage.with([&](model::TokenUsage& usage) {
    if (size) usage.context_window = size;
    if (used) usage.tokens_in_use = used;
    return usage;
  });
  return {AgentEvent::TokenUsageUpdated{std::move(totals)}};
}

Events tool_call_update(const boost::json::object& update, std::string_view kind, AcpState& state) {
  Events out;
  // A new tool call completes the open thought and message first, so they end before the call's
  // item starts.
  if (kind == "tool_call") out = close_texts(state);
  const auto* id = lenient::text_of(update, "toolCallId");
  const bool known = id && state.tool_calls.with([&](const auto& calls) { return calls.contains(std::string(*id)); });
  // An update for an id the state does not know is merged only if it brings a title or a kind;
  // otherwise it gives no event.
  if (kind == "tool_call" || known || lenient::text_of(update, "title") || lenient::text_of(update, "kind")) {
    out.push_back(merge_tool_call(update, state).event);
  }
  return out;
}

Events config_option_update(const boost::json::object& update, AcpState& state) {
  // The whole update is given to absorb_session as a value, which keeps the session's options
  // current.
  const boost::json::value as_value(update);
  state.absorb_session(as_value);
  const auto current = current_model(as_value);
  if (!current) return {};
  // An event goes out only when the current model differs from the one stored, so a repeated
  // update stays silent.
  auto changed = state.model_selection.with([&](model::ModelSelection& selection) -> std::optional<model::ModelSelection> {
    if (selection.model == *current) return std::nullopt;
    selection.model = *current;
    return selection;
  });
  if (!changed) return {};
  return {AgentEvent::ModelSelected{std::move(*changed)}};
}

Events compaction_update(const boost::json::object& update, AcpState& state) {
  // Only a completed compaction makes an item; other statuses give nothing.
  if (lenient::string_of(update, "status") != "completed") return {};
  std::optional<std::string> summary;
  if (const auto* parts = lenient::array_of(update, "summary")) {
    std::string joined;
    bool first = true;
    // Parts that are not objects or have no text are skipped, and the rest are joined with line
    // feeds; if nothing is left, the item has no summary.
    for (const auto& part : *parts) {
      const auto* text = part.is_object() ? lenient::text_of(part, "text") : nullptr;
      if (!text) continue;
      if (!first) joined += '\n';
      first = false;
      joined += *text;
    }
    if (!joined.empty()) summary = adapter::bounded(joined);
  }
  const auto* compaction = lenient::text_of(update, "compactionId");
  // The item id is built from the agent's compactionId, or from "0" when it is absent, so a
  // repeated id reuses the same item id.
  const std::string id = item_id(state, "compaction", compaction ? std::string_view(*compaction) : "0");
  return {AgentEvent::ItemCompleted{completed_item(state, id, ItemBody::Compaction{std::move(summary)})}};
}

}  // namespace

const boost::json::object* session_update(const boost::json::value& params, const AcpState& state) {
  const std::string session = state.session_id();
  // While the session id is still empty, updates from any session pass.
  if (!session.empty()) {
    const auto* id = lenient::text_of(params, "sessionId");
    if (!id || *id != session) return nullptr;
  }
  const auto* update = lenient::object_of(params, "update");
  if (!update || !lenient::text_of(*update, "sessionUpdate")) return nullptr;
  return update;
}

Events translate_update(const boost::json::object& update, AcpState& state) {
  const std::string_view kind = lenient::string_of(update, "sessionUpdate");
  const auto turn_id = [&] { return state.active_turn().value_or(""); };
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const auto* content = lenient::member(update, "content");
    if (!content) return {};
    return text_chunk(*content, kind == "agent_message_chunk" ? TextKind::message : TextKind::thought, state);
  }
  if (kind == "plan") {
    const auto* entries = lenient::member(update, "entries");
    // A "plan" update without entries sends an empty step list, which clears the plan.
    return {AgentEvent::PlanUpdated{std::nullopt, turn_id(),
                                    entries ? plan_steps(*entries) : std::vector<model::PlanStep>{}}};
  }
  if (kind == "plan_update") return plan_update(update, state);
  if (kind == "plan_removed") return {AgentEvent::PlanUpdated{std::nullopt, turn_id(), {}}};
  if (kind == "usage_update") return usage_update(update, state);
  if (kind == "tool_call" || kind == "tool_call_update") return tool_call_update(update, kind, state);
  if (kind == "config_option_update") return config_option_update(update, state);
  if (kind == "current_mode_update") {
    const auto* mode = lenient::text_of(update, "currentModeId");
    // An absent or non-text mode id clears the current mode; this update emits no event.
    state.current_mode.set(mode ? std::optional<std::string>(*mode) : std::nullopt);
    return {};
  }
  if (kind == "session_info_update") {
    const auto* title = lenient::text_of(update, "title");
    // An absent or empty title is ignored, so a title is never cleared this way.
    if (!title || title->empty()) return {};
    return {AgentEvent::TitleChanged{std::string(*title)}};
  }
  if (kind == "compaction_update") return compaction_update(update, state);
  return {};
}

Events text_chunk(const boost::json::value& block, TextKind kind, AcpState& state) {
  auto text = chunk_text(block);
  if (!text) return {};
  // The other kind's open item is completed first, so a thought and a message never interleave
  // their deltas.
  Events out = close_text(state, kind == TextKind::message ? TextKind::thought : TextKind::message);
  std::optional<Item> started;
  // The turn id and time are read before the text slot is locked; the item started event is only
  // built under the lock and is emitted after it is released.
  const std::string turn_id = state.active_turn().value_or("");
  const std::uint64_t now = state.now_ms();
  const std::string id = open_text(state, kind).with([&](std::optional<OpenText>& open) {
    // If an item of this kind is already open, the chunk is appended to it and its id is reused;
    // no new start event goes out.
    if (open) {
      open->text += *text;
      return open->item_id;
    }
    open = OpenText{next_item_id(state, kind == TextKind::message ? "text" : "thought"), *text, kind};
    started = Item{
        .id = open->item_id,
        .turn_id = turn_id,
        .body = kind == TextKind::message ? ItemBody(ItemBody::AssistantMessage{}) : ItemBody(ItemBody::Reasoning{}),
        .started_at = now,
    };
    return open->item_id;
  });
  if (started) out.emplace_back(AgentEvent::ItemStarted{std::move(*started)});
  out.emplace_back(AgentEvent::TextDelta{
      .kind = kind == TextKind::message ? AgentEvent::TextDelta::Kind::message : AgentEvent::TextDelta::Kind::reasoning,
      .item_id = id,
      .delta = std::move(*text),
  });
  return out;
}

Events close_text(AcpState& state, TextKind kind) {
  // take() empties the slot, so a second call with nothing open since then returns no events.
  auto open = open_text(state, kind).take();
  if (!open) return {};
  ItemBody body = kind == TextKind::message ? ItemBody(ItemBody::AssistantMessage{std::move(open->text)})
                                            : ItemBody(ItemBody::Reasoning{std::nullopt, std::move(open->text)});
  return {AgentEvent::ItemCompleted{completed_item(state, std::move(open->item_id), std::move(body))}};
}

Events close_texts(AcpState& state) {
  // The thought is closed before the message, so reasoning is completed ahead of the answer.
  Events out = close_text(state, TextKind::thought);
  append(out, close_text(state, TextKind::message));
  return out;
}

std::vector<model::PlanStep> plan_steps(const boost::json::value& entries) {
  std::vector<model::PlanStep> out;
  const auto* list = entries.if_array();
  // Entries that are not an array give an empty list; any status other than "in_progress" or
  // "completed" counts as pending.
  if (!list) return out;
  for (const auto& entry : *list) {
    const std::string_view status = lenient::string_of(entry, "status");
    out.push_back({
        .text = std::string(lenient::string_of(entry, "content")),
        .status = status == "in_progress" ? model::PlanStep::Status::in_progress
                  : status == "completed" ? model::PlanStep::Status::completed
                                          : model::PlanStep::Status::pending,
    });
  }
  return out;
}

PromptAnswer take_prompt_answer(AcpState& state, std::uint64_t id) {
  return state.turn.with([&](TurnTracker& turn) {
    // The last id ends the turn without being removed, because finish_turn clears the whole list;
    // for example, with ids [4, 7], answering 7 ends the turn, answering 4 leaves [7] and returns
    // earlier, and answering 9 returns unknown.
    if (!turn.prompt_ids.empty() && turn.prompt_ids.back() == id) return PromptAnswer::ends_turn;
    const auto removed = std::erase(turn.prompt_ids, id);
    return removed > 0 ? PromptAnswer::earlier : PromptAnswer::unknown;
  });
}

Events finish_turn(AcpState& state, const boost::json::value* result, const PromptFailure* failure) {
  Events out = close_texts(state);
  // The tracker is read and reset in one lock, so a second finish sees no active turn and an empty
  // list.
  const auto [turn_id, started_at, interrupted] = state.turn.with([](TurnTracker& turn) {
    auto taken = std::tuple(turn.active_turn.value_or(""), turn.started_at, turn.interrupted);
    turn.active_turn.reset();
    turn.prompt_ids.clear();
    turn.interrupted = false;
    return taken;
  });

  model::Turn turn{.id = turn_id, .started_at = started_at};
  const boost::json::object* usage = nullptr;
  if (result) {
    const auto* reason = lenient::text_of(*result, "stopReason");
    // A result without a stopReason counts as "end_turn". A refusal fails the turn even if an
    // interrupt was asked for.
    const std::string stop = reason ? std::string(*reason) : "end_turn";
    if (stop == "refusal") {
      turn.status = model::TurnStatus::failed;
      turn.error = state.agent_name + " refused the request.";
    } else if (stop == "cancelled" || interrupted) {
      turn.status = model::TurnStatus::interrupted;
    } else {
      turn.status = model::TurnStatus::completed;
    }
    turn.stop_reason = stop;
    usage = lenient::object_of(*result, "usage");
  } else if (interrupted) {
    turn.status = model::TurnStatus::interrupted;
  } else {
    // Without a result and without an interrupt, the turn fails with the failure's message, or an
    // empty one when no failure was given.
    turn.status = model::TurnStatus::failed;
    turn.error = failure ? failure->message : std::string();
    // The sign-in notice is only sent for an error returned by the agent with code -32000, and it
    // goes out before the turn end.
    if (failure && failure->from_agent && failure->code == -32000) {
      out.emplace_back(AgentEvent::SignInRequired{failure->message});
    }
  }

  std::optional<model::TokenUsage> totals;
  if (usage) {
    model::TokenUsage of_turn;
    of_turn.input_tokens = lenient::count(usage->if_contains("inputTokens"));
    of_turn.cached_input_tokens = lenient::count(usage->if_contains("cachedReadTokens"));
    of_turn.output_tokens = lenient::count(usage->if_contains("outputTokens"));
    of_turn.reasoning_output_tokens = lenient::count(usage->if_contains("thoughtTokens"));
    of_turn.total_tokens = lenient::count(usage->if_contains("totalTokens"));
    // Each count the turn reports is added to the running total, starting from zero when that
    // total is absent; absent turn counts leave it unchanged. For example, running input 100 and
    // turn input 20 give 120.
    totals = state.usage.with([&](model::TokenUsage& running) {
      const auto add = [](std::optional<std::uint64_t>& to, const std::optional<std::uint64_t>& more) {
        if (more) to = to.value_or(0) + *more;
      };
      add(running.input_tokens, of_turn.input_tokens);
      add(running.cached_input_tokens, of_turn.cached_input_tokens);
      add(running.output_tokens, of_turn.output_tokens);
      add(running.reasoning_output_tokens, of_turn.reasoning_output_tokens);
      add(running.total_tokens, of_turn.total_tokens);
      return running;
    });
    // The turn keeps only its own counts; the running totals go out in the usage event that
    // follows.
    turn.usage = of_turn;
  }

  turn.completed_at = state.now_ms();
  const auto status = turn.status;
  out.emplace_back(AgentEvent::TurnEnded{std::move(turn)});
  // The usage event is sent only when the result carried usage.
  if (totals) out.emplace_back(AgentEvent::TokenUsageUpdated{std::move(*totals)});
  using Code = AgentEvent::ThreadStatus::Code;
  out.emplace_back(AgentEvent::ThreadStatus{status == model::TurnStatus::failed        ? Code::error
                                            : status == model::TurnStatus::interrupted ? Code::interrupted
                                                                                       : Code::idle});
  return out;
}

}  // namespace agent::acp
