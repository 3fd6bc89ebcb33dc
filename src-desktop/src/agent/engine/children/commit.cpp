/*
 * Builds the events of a subagent's child thread within one parent commit and folds each into the
 * child's projection slot as it is made. commit runs three phases in a fixed order. First come the
 * rows drawn from the subagent record: creation, prompt, reopening the root node, and the model.
 * Then come the provider rows routed to the child, and then the closing rows once the subagent has
 * ended. Each phase plans its rows against a snapshot of the child and only then hands them to
 * emit, which stamps and applies them, so later phases see what earlier ones did. child_title,
 * root_node and message_rows build these records with ids joined from the child id, so has_item
 * finds rows an earlier commit already wrote.
 */
#include "agent/engine/children/commit.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/ingest/subagents.hpp"
#include "agent/engine/projection/projection.hpp"
#include "base/text.hpp"

namespace agent::engine::children {

namespace {

using contract::DomainEventBody;
using contract::DomainEventType;
using contract::WorkStatus;

using base::trim;

// The first `count` characters (UTF-8 code points) of `text`, or nothing when it has no more than `limit`.
std::optional<std::string> cut(std::string_view text, std::size_t limit, std::size_t count) {
  // One pass counts every code point and notes the byte where code point number `count` starts.
  // With limit 72 and count 69, a 100-character text yields its first 69 characters and a
  // 72-character one yields nothing, so child_title can add "..." and stay within 72.
  std::size_t chars = 0;
  std::size_t end_of_count = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == count) end_of_count = i;
    ++chars;
  }
  if (chars <= limit) return std::nullopt;
  return std::string(text.substr(0, end_of_count));
}

// Every status that contract::is_unfinished rejects counts as ended, so Phase C runs for each such
// status alike.
bool ended(WorkStatus status) { return !contract::is_unfinished(status); }

// A cancelled subagent leaves its unfinished items interrupted, not cancelled.
WorkStatus closed_item_status(WorkStatus status) {
  // Every status other than completed and failed, not only cancelled, becomes interrupted.
  switch (status) {
    case WorkStatus::completed: return WorkStatus::completed;
    case WorkStatus::failed: return WorkStatus::failed;
    default: return WorkStatus::interrupted;
  }
}

const contract::ExecutionNode* own_root(const contract::ThreadProjection& child) {
  // The child's own root is the first root_turn node that belongs to no run; null means the child
  // has none, which Phase A treats as a root still to be made.
  for (const auto& node : child.nodes) {
    if (node.kind == contract::ExecutionNodeKind::root_turn && !node.run_id) return &node;
  }
  return nullptr;
}

bool has_item(const contract::ThreadProjection& child, std::string_view id) {
  // Matches by id alone, which is how the fixed prompt and result ids keep those rows from being
  // written twice across commits.
  return std::any_of(child.turn_items.begin(), child.turn_items.end(), [&](const auto& i) { return i.id == id; });
}

void push_pair(std::vector<DomainEventBody>& rows, MessageRows pair) {
  // The message row goes first, then its turn item, so each pair is applied in that order.
  rows.push_back(DomainEventBody::make<DomainEventType::message_updated>(std::move(pair.message)));
  rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(pair.item)));
}

// Each row becomes an event of the child, folded into its slot in order.
void emit(std::vector<contract::DomainEvent>& events, std::optional<contract::ThreadProjection>& child,
          std::string_view child_id, std::vector<DomainEventBody> rows, time::DateTimeUtc now) {
  // Each event gets a fresh id from ids::observed_event, the child's thread id and the single time
  // `now`. It is applied before being appended, so `child` always matches the events returned so
  // far.
  for (auto& row : rows) {
    contract::DomainEvent event;
    event.id = ids::observed_event();
    event.thread_id = std::string(child_id);
    event.occurred_at = now;
    event.body = std::move(row);
    projection::apply(child, event);
    events.push_back(std::move(event));
  }
}

contract::AppThread child_record(const contract::ThreadProjection& parent, std::string_view child_id,
                                 const contract::Subagent& subagent, time::DateTimeUtc now) {
  // The child takes model options, runtime and interaction modes, branch, worktree and root thread
  // from the parent thread. It takes the provider instance, and the model when given, from the
  // subagent. Lineage marks it a subagent of the parent, and creation falls back to `now` when the
  // subagent has no start time.
  const auto& from = parent.thread;
  contract::AppThread thread;
  thread.id = std::string(child_id);
  thread.title = child_title(parent, subagent);
  thread.provider_instance_id = subagent.provider_instance_id;
  thread.model_selection.instance_id = subagent.provider_instance_id;
  thread.model_selection.model = subagent.model ? *subagent.model : from.model_selection.model;
  thread.model_selection.options = from.model_selection.options;
  thread.runtime_mode = from.runtime_mode;
  thread.interaction_mode = from.interaction_mode;
  thread.branch = from.branch;
  thread.worktree_path = from.worktree_path;
  thread.lineage.parent_thread_id = from.id;
  thread.lineage.relationship_to_parent = contract::ThreadRelationship::subagent;
  thread.lineage.root_thread_id = from.lineage.root_thread_id;
  thread.forked_from = contract::ThreadForkSource{contract::NodeForkSource{subagent.id}};
  thread.created_at = subagent.started_at.value_or(now);
  thread.updated_at = now;
  thread.created_by = contract::Actor::agent;
  thread.creation_source = contract::CreationSource::provider;
  return thread;
}

}  // namespace

std::string child_title(const contract::ThreadProjection& parent, const contract::Subagent& subagent) {
  // Progress is tried before title; a value that is absent or blank after trimming passes to the
  // next, and the first usable one wins.
  for (const auto* candidate : {&subagent.progress, &subagent.title}) {
    if (!*candidate) continue;
    const auto text = trim(**candidate);
    if (text.empty()) continue;
    // Over 72 characters the text keeps its first 69, drops trailing space and gains "..."; a text
    // of exactly 72 is returned whole.
    if (auto shortened = cut(text, 72, 69)) return std::string(base::trim_end(*shortened)) + "...";
    return std::string(text);
  }
  // The prompt is used only when neither progress nor title gave a text, under the same cut.
  if (const auto text = trim(subagent.prompt); !text.empty()) {
    if (auto shortened = cut(text, 72, 69)) return std::string(base::trim_end(*shortened)) + "...";
    return std::string(text);
  }
  const auto listed = std::find_if(parent.subagents.begin(), parent.subagents.end(),
                                   [&](const auto& s) { return s.id == subagent.id; });
  // n is the subagent's 1-based place in the parent's list; an unlisted subagent is numbered one
  // past the end, e.g. 3 when two are listed, giving "<parent title> subagent 3".
  const auto n = listed != parent.subagents.end() ? (listed - parent.subagents.begin()) + 1
                                                  : static_cast<std::ptrdiff_t>(parent.subagents.size()) + 1;
  return parent.thread.title + " subagent " + std::to_string(n);
}

contract::ExecutionNode root_node(std::string_view child_id, const contract::Subagent& subagent,
                                  time::DateTimeUtc now) {
  contract::ExecutionNode node;
  // The id depends only on the child id, so message_rows and later commits rebuild the same id
  // without looking the node up.
  node.id = ids::join("node", {"thread", child_id, "root"});
  node.root_node_id = node.id;
  node.thread_id = std::string(child_id);
  node.provider_thread_id = subagent.provider_thread_id;
  node.native_item_ref = subagent.native_task_ref;
  node.kind = contract::ExecutionNodeKind::root_turn;
  // Status and completion time come from the subagent as it is now; counts_for_run stays false for
  // this root.
  node.status = ingest::subagents::node_status(subagent.status);
  node.counts_for_run = false;
  node.started_at = subagent.started_at.value_or(now);
  node.completed_at = subagent.completed_at;
  return node;
}

MessageRows message_rows(const contract::ThreadProjection& child, std::string_view label, contract::MessageRole role,
                         std::optional<std::string_view> sender, std::string_view text, time::DateTimeUtc first,
                         time::DateTimeUtc second) {
  const auto& child_id = child.thread.id;
  // Ids are joined from the child's own thread id and `label`, so the "prompt" and "result" rows
  // keep the same ids on every commit, which commit's has_item checks rely on.
  const auto root_id = ids::join("node", {"thread", child_id, "root"});
  MessageRows rows;
  auto& message = rows.message;
  message.id = ids::join("message", {"thread", child_id, label});
  message.thread_id = child_id;
  message.role = role;
  message.text = std::string(text);
  message.node_id = root_id;
  // commit passes the parent's id as sender for the prompt and none for the result.
  if (sender) message.sender_thread_id = std::string(*sender);
  message.created_by = contract::Actor::agent;
  message.creation_source = contract::CreationSource::provider;
  message.streaming = false;
  message.created_at = first;
  message.updated_at = second;

  auto& item = rows.item;
  item.id = ids::join("turn-item", {"thread", child_id, label});
  item.thread_id = child_id;
  item.node_id = root_id;
  // A user message becomes the opening turn_start item at ordinal 0; commit shifts any item
  // already at 0 up before this is applied.
  if (role == contract::MessageRole::user) {
    contract::UserMessageBody body;
    body.created_by = contract::Actor::agent;
    body.creation_source = contract::CreationSource::provider;
    body.message_id = message.id;
    body.sender_thread_id = message.sender_thread_id;
    body.input_intent = contract::UserMessageInputIntent::turn_start;
    body.text = message.text;
    item.body = std::move(body);
    item.ordinal = 0;
  } else {
    item.body = contract::AssistantMessageBody{message.id, message.text, false};
    // An assistant message goes after the snapshot's existing items, by decide::next_ordinal on
    // the projection passed in.
    item.ordinal = decide::next_ordinal(child);
  }
  // Both kinds are written already completed: started and completed at `first`, last updated at
  // `second`.
  item.status = WorkStatus::completed;
  item.started_at = first;
  item.completed_at = first;
  item.updated_at = second;
  return rows;
}

std::vector<contract::DomainEvent> commit(const contract::ThreadProjection& parent, std::string_view child_id,
                                          const std::optional<contract::Subagent>& subagent,
                                          const std::vector<DomainEventBody>& routed,
                                          std::optional<contract::ThreadProjection>& child, time::DateTimeUtc now) {
  std::vector<contract::DomainEvent> events;

  // Phase A: create or refresh the child from the subagent record.
  if (subagent && subagent->child_thread_id) {
    // Phase A runs only when a subagent record is present and names a child thread; otherwise only
    // routed rows for an existing child can follow.
    std::vector<DomainEventBody> rows;
    // working is a snapshot used only to plan rows; for a new child it holds just the thread
    // record, so checks against it see no items or nodes.
    contract::ThreadProjection working;
    if (child) {
      working = *child;
    } else {
      auto record = child_record(parent, child_id, *subagent, now);
      working.thread = record;
      // A new child gets its creation row and its root node first, ahead of every other row this
      // commit makes for it.
      rows.push_back(DomainEventBody::make<DomainEventType::thread_created>(std::move(record)));
      rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(root_node(child_id, *subagent, now)));
    }

    // The prompt is written at most once, keyed by its fixed item id, and never when blank after
    // trimming.
    const auto prompt = trim(subagent->prompt);
    const auto prompt_item = ids::join("turn-item", {"thread", child_id, "prompt"});
    if (!prompt.empty() && !has_item(working, prompt_item)) {
      // The prompt opens the conversation at ordinal 0; items already there move up one.
      const bool taken = std::any_of(working.turn_items.begin(), working.turn_items.end(),
                                     [](const auto& i) { return i.ordinal == 0; });
      // When ordinal 0 is free nothing moves; when it is taken every item, not only the one at 0,
      // is re-emitted one higher, e.g. ordinals 0, 1, 2 become 1, 2, 3 before the prompt takes 0.
      if (taken) {
        for (const auto& item : working.turn_items) {
          auto moved = item;
          moved.ordinal += 1;
          rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(moved)));
        }
      }
      // The prompt's sender is the parent thread, and its creation time is the subagent's start or
      // `now`.
      push_pair(rows, message_rows(working, "prompt", contract::MessageRole::user, std::string_view(parent.thread.id),
                                   prompt, subagent->started_at.value_or(now), now));
    }

    // Only an unfinished subagent opens or reopens the root; closing it is left to Phase C.
    if (contract::is_unfinished(subagent->status)) {
      const auto built = root_node(child_id, *subagent, now);
      if (const auto* existing = own_root(working)) {
        // The existing root is rewritten only when its status or start differs, and completed_at
        // is cleared because the node is open again.
        if (existing->status != built.status || existing->started_at != built.started_at) {
          auto refreshed = *existing;
          refreshed.status = built.status;
          refreshed.started_at = built.started_at;
          refreshed.completed_at.reset();
          rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(std::move(refreshed)));
        }
      } else if (rows.empty()) {
        // This is reached only when the child lacks its own root and no row is queued yet; a new
        // child's root row is already queued, so rows is never empty for it here.
        rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(built));
      }
    }

    if (subagent->model) {
      // A blank model is ignored; a non-blank one that differs from the snapshot's is sent as a
      // full thread record with updated_at set to `now`.
      const auto model = trim(*subagent->model);
      if (!model.empty() && model != working.thread.model_selection.model) {
        auto thread = working.thread;
        thread.model_selection.model = std::string(model);
        thread.updated_at = now;
        rows.push_back(DomainEventBody::make<DomainEventType::thread_metadata_updated>(std::move(thread)));
      }
    }
    // Emitting here, before Phase B, puts creation and the prompt ahead of any routed provider
    // output.
    emit(events, child, child_id, std::move(rows), now);
  }

  // Phase B: provider output routed to the child; dropped when there is no child.
  if (!child) return events;
  // Routed rows are applied after Phase A, so they fold into a child Phase A may just have
  // created; the early return when the slot is still empty also skips Phase C.
  emit(events, child, child_id, routed, now);

  // Phase C: the subagent ended: its result once, then every open item and the root node closed.
  if (subagent && ended(subagent->status)) {
    // working now refers to the live slot, so it includes the routed rows just applied; every row
    // below is planned before emit changes it.
    const auto& working = *child;
    std::vector<DomainEventBody> rows;
    if (subagent->result) {
      const auto result = trim(*subagent->result);
      const auto result_item = ids::join("turn-item", {"thread", child_id, "result"});
      std::optional<std::string_view> last_said;
      // The walk goes back from the newest item to the latest assistant message; with none,
      // last_said stays empty and cannot equal the result.
      for (auto it = working.turn_items.rbegin(); it != working.turn_items.rend(); ++it) {
        if (const auto* said = std::get_if<contract::AssistantMessageBody>(&it->body)) {
          last_said = trim(said->text);
          break;
        }
      }
      // The result is added once, keyed by its item id, and skipped when the latest assistant
      // message already says the same text after trimming; it is stamped at the subagent's
      // completion time or `now`.
      if (!result.empty() && !has_item(working, result_item) && last_said != result) {
        push_pair(rows, message_rows(working, "result", contract::MessageRole::assistant, std::nullopt, result,
                                     subagent->completed_at.value_or(now), now));
      }
    }
    for (const auto& item : working.turn_items) {
      // Only in-flight items are closed, so a later commit after the end re-emits nothing for
      // items already closed.
      if (!contract::is_in_flight(item.status)) continue;
      auto closed = decide::closed_item(item, closed_item_status(subagent->status), now);
      rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(closed)));
    }
    // The root is closed only while still in flight, with the subagent's mapped status and its
    // completion time or `now`.
    if (const auto* root = own_root(working); root != nullptr && contract::is_in_flight(root->status)) {
      auto closed = *root;
      closed.status = ingest::subagents::node_status(subagent->status);
      closed.completed_at = subagent->completed_at.value_or(now);
      rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(std::move(closed)));
    }
    emit(events, child, child_id, std::move(rows), now);
  }
  return events;
}

}  // namespace agent::engine::children
