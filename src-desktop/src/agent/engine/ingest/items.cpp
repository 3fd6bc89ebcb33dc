/*
 * Turns adapter items and streamed text into the engine's turn items, and into the domain-event
 * rows that store them. turn_item builds a body from the item's variant, then places the item. An
 * item already stored in this thread or a loaded child keeps its placement. A new one goes into a
 * subagent's loaded child thread, under a subagent's node, or under the run's root node.
 * item_event adds the current run, refreshes pending file-change approvals and, on a final event,
 * emits the stored rows. append_deltas then extends live items with streamed text, and the id
 * helpers derive stable ids from provider thread and native item ids.
 */
#include "agent/engine/ingest/items.hpp"

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/engine/decide/closing.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/ingest/lifecycle.hpp"
#include "agent/engine/ingest/subagents.hpp"

namespace agent::engine::ingest {

namespace {

namespace am = agent::model;
using contract::DomainEventBody;
using contract::DomainEventType;
using contract::TurnItem;
using contract::TurnItemBody;

// Lets several lambdas act as one visitor for std::visit: each lambda's operator() joins the
// overload set, so the call picks the lambda that takes the active alternative, and a generic
// `const auto&` lambda catches the rest.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Linear search by id that returns a pointer into `items`, or nullptr when no item has that id;
// the pointer stays valid only while that vector is unchanged.
const TurnItem* find_item(const std::vector<TurnItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// The provider turn id of the run's active attempt; nullopt when the run has no active attempt,
// the attempt is not in the projection, or the attempt has no turn yet.
std::optional<std::string> attempt_turn(const contract::ThreadProjection& projection, const contract::Run& run) {
  if (!run.active_attempt_id) return std::nullopt;
  for (const auto& attempt : projection.attempts) {
    if (attempt.id == *run.active_attempt_id) return attempt.provider_turn_id;
  }
  return std::nullopt;
}

// Case-insensitive suffix test, e.g. "x.HTML_Render" ends with "html_render". Each char is cast to
// unsigned char before std::tolower, whose behaviour is undefined for negative values other than
// EOF. An empty suffix matches any text.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// A tool call's body; the page-rendering tools' arguments and result are cut down when asked to.
TurnItemBody tool_body(const std::string& tool, const std::optional<boost::json::value>& arguments,
                       const std::optional<boost::json::value>& result, bool compact, const Services& services) {
  // Copies, so the caller's arguments and result stay whole when only the shown body is cut down.
  auto input = arguments;
  auto output = result;
  if (compact) {
    // Each compaction service is optional; an unset service or an absent value leaves that side as
    // it is.
    if (input && services.compact_arguments) input = services.compact_arguments(*input);
    if (output && services.compact_result) output = services.compact_result(*output);
  }
  return item_body(tool, std::move(input), std::move(output));
}

// Values outside the listed enumerators fall back to "update".
std::string_view operation(am::FileChangeKind kind) {
  switch (kind) {
    case am::FileChangeKind::add: return "add";
    case am::FileChangeKind::modify: return "update";
    case am::FileChangeKind::delete_: return "delete";
    case am::FileChangeKind::rename: return "move";
  }
  return "update";
}

contract::FileChangeBody file_change_body(const std::vector<am::FileChange>& changes) {
  contract::FileChangeBody body;
  // The body is named after the first change's path, or "files" when the list is empty.
  body.file_name = changes.empty() ? std::string("files") : changes.front().path;
  std::vector<contract::FileChangeDetail> details;
  std::string diffs;
  bool any_diff = false;
  for (const auto& change : changes) {
    details.push_back(contract::FileChangeDetail{std::string(operation(change.kind)), change.path,
                                                 change.previous_path, change.diff});
    // Diffs are joined with a newline only between them, e.g. changes with diffs "A", none, "B"
    // give "A\nB"; diff_str stays unset when no change has a diff.
    if (change.diff) {
      if (any_diff) diffs += '\n';
      diffs += *change.diff;
      any_diff = true;
    }
  }
  if (any_diff) body.diff_str = std::move(diffs);
  body.changes = std::move(details);
  return body;
}

contract::ApprovalDecision option_decision(const std::optional<am::RequestOptionKind>& kind) {
  // A missing option kind counts as a decline.
  if (!kind) return contract::ApprovalDecision::decline;
  switch (*kind) {
    case am::RequestOptionKind::allow_once: return contract::ApprovalDecision::accept;
    case am::RequestOptionKind::allow_always: return contract::ApprovalDecision::accept_always;
    case am::RequestOptionKind::reject_once:
    case am::RequestOptionKind::reject_always: return contract::ApprovalDecision::decline;
  }
  return contract::ApprovalDecision::decline;
}

// Where an item that names an owning task goes.
struct Owner {
  // Both null keeps the item under the run; child is set only together with subagent.
  const contract::Subagent* subagent = nullptr;        // owned by this subagent
  const contract::ThreadProjection* child = nullptr;  // ... whose child thread is loaded
};

// Resolves an item's parent id to a subagent known for this provider thread. It returns an empty
// Owner when there is no id or the subagent is unknown. child is filled only when the subagent has
// a child thread id and that thread is loaded in `children`.
Owner resolve_owner(const contract::ThreadProjection& projection, const Children& children, const Session& session,
                    const std::optional<std::string>& owner_id) {
  if (!owner_id) return {};
  const auto* subagent = subagents::known(projection.subagents, session.provider_thread_id, *owner_id);
  if (subagent == nullptr) return {};
  Owner owner{subagent, nullptr};
  if (subagent->child_thread_id) owner.child = children.find(*subagent->child_thread_id);
  return owner;
}

}  // namespace

// The same provider thread and native item always give the same id, which is how later events and
// deltas find an item already stored.
std::string item_id(std::string_view provider_thread_id, std::string_view native_item_id) {
  return ids::join("turn-item", {"provider-thread", provider_thread_id, "native-item", native_item_id});
}

std::string message_id(std::string_view provider_thread_id, std::string_view native_item_id) {
  return ids::join("message", {"provider-thread", provider_thread_id, "native-item", native_item_id});
}

std::string plan_id(std::string_view provider_thread_id, std::string_view native_item_id) {
  return ids::join("plan", {"provider-thread", provider_thread_id, "native-item", native_item_id});
}

std::string child_root_node_id(std::string_view child_thread_id) {
  return ids::join("node", {"thread", child_thread_id, "root"});
}

// A declined item shows as cancelled; a value outside the enum falls back to running.
contract::WorkStatus item_status(am::ItemStatus status) noexcept {
  switch (status) {
    case am::ItemStatus::in_progress: return contract::WorkStatus::running;
    case am::ItemStatus::completed: return contract::WorkStatus::completed;
    case am::ItemStatus::failed: return contract::WorkStatus::failed;
    case am::ItemStatus::declined: return contract::WorkStatus::cancelled;
    case am::ItemStatus::interrupted: return contract::WorkStatus::interrupted;
  }
  return contract::WorkStatus::running;
}

contract::ProviderRef native(std::string_view driver, std::string_view native_id) {
  contract::ProviderRef ref;
  ref.driver = std::string(driver);
  ref.native_id = std::string(native_id);
  ref.strength = contract::NativeRefStrength::strong;
  return ref;
}

// An absent input becomes JSON null, while an absent output stays absent.
TurnItemBody item_body(std::string_view tool_name, std::optional<boost::json::value> input,
                       std::optional<boost::json::value> output) {
  contract::DynamicToolBody body;
  body.tool_name = std::string(tool_name);
  body.input = input ? std::move(*input) : boost::json::value(nullptr);
  body.output = std::move(output);
  return body;
}

contract::TurnItem signal_item(const contract::ThreadProjection& projection, const contract::Run& run,
                               std::string_view key, std::uint32_t bonus, contract::WorkStatus status,
                               contract::TurnItemBody body, time::DateTimeUtc now) {
  // Ordinal is the thread's next one plus `bonus`, e.g. next ordinal 7 and bonus 2 give 9.
  return decide::interrupt_item(projection, run, key, decide::next_ordinal(projection) + bonus, status,
                                std::move(body), now);
}

contract::TurnItem engine_item(const contract::ThreadProjection& projection, const contract::Run& run,
                               std::string_view key, contract::WorkStatus status, contract::TurnItemBody body,
                               time::DateTimeUtc now) {
  auto item = signal_item(projection, run, key, 0, status, std::move(body), now);
  // Rewriting an engine item would otherwise take a fresh ordinal and jump to the end of the turn;
  // keeping the stored ordinal and start time leaves it in place.
  if (const auto* existing = find_item(projection.turn_items, item.id)) {
    item.ordinal = existing->ordinal;
    item.started_at = existing->started_at;
  }
  return item;
}

contract::TurnItemBody request_body(std::string_view request_id, const contract::RequestDetail& detail) {
  // Questions for the user take this branch; every other request kind becomes an approval body
  // below.
  if (const auto* input = std::get_if<am::ToolUserInput>(&detail.body)) {
    contract::UserInputRequestBody body;
    body.request_id = std::string(request_id);
    // Kept whole, as for approvals: an answer is judged against it (which questions are secret).
    body.detail = detail;
    for (const auto& question : input->questions) {
      contract::UserInputQuestion out;
      out.id = question.id;
      out.header = question.header;
      out.question = question.question;
      for (const auto& option : question.options) {
        // A missing option description becomes an empty string.
        out.options.push_back(contract::UserInputOption{option.label, option.description.value_or(""), option.value});
      }
      // The flags are set only when true; otherwise they keep the body's defaults.
      if (question.multi_select) out.multi_select = true;
      if (question.allow_custom_answer) out.allow_custom_answer = true;
      body.questions.push_back(std::move(out));
    }
    return body;
  }

  contract::ApprovalRequestBody body;
  body.request_id = std::string(request_id);
  body.detail = detail;
  using Kind = contract::RuntimeRequestKind;
  std::visit(Overloaded{
                 [&](const am::CommandExecutionApproval& r) {
                   body.request_kind = Kind::command;
                   // The prompt is the command when there is one, else the reason.
                   body.prompt = r.command ? r.command : r.reason;
                 },
                 [&](const am::FileChangeApproval& r) {
                   body.request_kind = Kind::file_change;
                   body.prompt = r.reason;
                 },
                 [&](const am::FileReadApproval& r) {
                   body.request_kind = Kind::file_read;
                   body.prompt = r.path;
                 },
                 [&](const am::PermissionApproval& r) {
                   body.request_kind = Kind::permission;
                   body.prompt = r.reason;
                 },
                 [&](const am::ToolUseApproval& r) {
                   // Tool-use approvals are reported as permission requests, with the tool name as
                   // the prompt.
                   body.request_kind = Kind::permission;
                   body.prompt = r.tool;
                 },
                 [&](const am::McpElicitation& r) {
                   body.request_kind = Kind::mcp_elicitation;
                   body.prompt = r.message;
                   body.app_name = r.server;
                 },
                 [&](const auto&) { body.request_kind = Kind::permission; },
             },
             static_cast<const am::RequestBody::variant&>(detail.body));
  std::vector<contract::ApprovalOption> options;
  for (const auto& option : detail.options) {
    // Each option's kind maps through option_decision; the option's third field is left empty.
    options.push_back(contract::ApprovalOption{option_decision(option.kind), option.label, std::nullopt});
  }
  body.options = std::move(options);
  return body;
}

BuiltItem turn_item(const contract::ThreadProjection& projection, const Children& children, const Session& session,
                    const contract::Run& run, const am::Item& item, time::DateTimeUtc now, const Services& services) {
  BuiltItem built;
  const auto id = item_id(session.provider_thread_id, item.id);
  // Only an in-progress item streams; the flag is carried into message, reasoning and plan bodies.
  const bool streaming = item.status == am::ItemStatus::in_progress;

  TurnItemBody body;
  std::optional<contract::ToolActivitySource> tool_source;
  std::optional<std::string> title = item.title;
  // Stays empty for subagent call items, since only the other branch resolves an owner.
  Owner owner;

  // A subagent call is built by subagents::call_item, whose extra rows go back in built.rows; the
  // title falls back to the call's tool name.
  if (const auto* call = std::get_if<am::item_body::Subagent>(&item.body)) {
    auto made = subagents::call_item(projection, session, run, item, *call, now);
    body = std::move(made.body);
    built.rows = std::move(made.rows);
    if (!title) title = call->tool;
  } else {
    std::visit(
        Overloaded{
            [&](const am::item_body::UserMessage&) {},
            [&](const am::item_body::AssistantMessage& b) {
              body = contract::AssistantMessageBody{message_id(session.provider_thread_id, item.id), b.text, streaming};
            },
            [&](const am::item_body::Reasoning& b) {
              // Reasoning shows the summary when present, else the text, else "".
              body = contract::ReasoningBody{b.summary ? *b.summary : b.text.value_or(""), streaming};
            },
            [&](const am::item_body::ProposedPlan& b) {
              body = contract::ProposedPlanBody{plan_id(session.provider_thread_id, item.id), b.text.value_or(""),
                                                streaming};
            },
            [&](const am::item_body::CommandExecution& b) {
              body = contract::CommandExecutionBody{b.command, b.output, std::nullopt, b.exit_code};
            },
            [&](const am::item_body::FileChange& b) { body = file_change_body(b.changes); },
            [&](const am::item_body::McpToolCall& b) {
              // Only the html_preview and html_render tools of one named server are compacted.
              const bool compact = b.server == "vantrel" && (b.tool == "html_preview" || b.tool == "html_render");
              body = tool_body(b.tool, b.arguments, b.result, compact, services);
              // The server name fills both of the source's first two fields.
              tool_source = contract::ToolActivitySource{b.server, b.server, contract::ToolActivitySourceKind::integration};
            },
            [&](const am::item_body::DynamicTool& b) {
              // Dynamic tools match by case-insensitive suffix, so prefixed names such as
              // "ns.HTML_PREVIEW" are compacted too.
              const bool compact = ends_with_ci(b.tool, "html_render") || ends_with_ci(b.tool, "html_preview");
              body = tool_body(b.tool, b.arguments, b.result, compact, services);
            },
            [&](const am::item_body::Subagent&) {},
            [&](const am::item_body::WebSearch& b) {
              body = contract::WebSearchBody{std::vector<std::string>{b.query}, std::nullopt};
            },
            [&](const am::item_body::ViewImage& b) {
              contract::DynamicToolBody tool;
              tool.tool_name = "view_image";
              tool.viewed_image_path = b.path;
              // The input is JSON null; the image is carried in viewed_image_path.
              tool.input = nullptr;
              body = std::move(tool);
            },
            [&](const am::item_body::ReviewStarted&) {
              body = contract::SystemNoticeBody{"Review started.", std::nullopt, std::nullopt};
            },
            [&](const am::item_body::ReviewEnded&) {
              body = contract::SystemNoticeBody{"Review ended.", std::nullopt, std::nullopt};
            },
            [&](const am::item_body::ContextHandoff&) { body = item_body("context_handoff", std::nullopt, std::nullopt); },
            [&](const am::item_body::Compaction& b) {
              // The session's driver is recorded as the compaction's first field.
              body = contract::CompactionBody{std::string(session.driver), b.summary, std::nullopt, std::nullopt};
            },
            [&](const am::item_body::Error& b) {
              // failure() trims the text and substitutes a default message when it is empty.
              body = contract::ErrorBody{failure(contract::ProviderFailureClass::provider_error, b.text, std::nullopt),
                                         std::nullopt};
            },
            [&](const am::item_body::Other& b) {
              contract::DynamicToolBody tool;
              // Unknown item kinds become dynamic tools named after their kind, with their raw
              // data as input.
              tool.tool_name = b.kind;
              tool.input = b.data;
              body = std::move(tool);
            },
        },
        static_cast<const am::ItemBody::variant&>(item.body));
    // The owner comes from the item's parent id.
    owner = resolve_owner(projection, children, session, item.parent_id);
  }

  // Placement: an item already stored (here or in a loaded child) stays where it is.
  const TurnItem* existing = find_item(projection.turn_items, id);
  if (existing == nullptr) {
    for (const auto& [child_id, child] : children.all()) {
      if ((existing = find_item(child->turn_items, id)) != nullptr) break;
    }
  }

  TurnItem out;
  if (existing != nullptr) {
    // A stored item keeps its thread, node, run, ordinal, id, native reference and start time;
    // only the fields set below change.
    out = *existing;
  } else if (owner.child != nullptr) {
    out.thread_id = *owner.subagent->child_thread_id;
    out.node_id = child_root_node_id(out.thread_id);
    out.provider_thread_id = std::string(session.provider_thread_id);
    out.ordinal = decide::next_ordinal(*owner.child);
  } else {
    out.thread_id = projection.thread.id;
    out.run_id = run.id;
    // A known subagent whose child is not loaded gets the item under a node id equal to the
    // subagent id.
    out.node_id = owner.subagent != nullptr ? std::optional<std::string>(owner.subagent->id) : run.root_node_id;
    out.provider_thread_id = std::string(session.provider_thread_id);
    out.provider_turn_id = attempt_turn(projection, run);
    if (owner.subagent != nullptr) {
      // The item is linked to the first turn item whose subagent body names this subagent; with
      // none, parent_item_id stays unset.
      for (const auto& candidate : projection.turn_items) {
        const auto* sub = std::get_if<contract::SubagentBody>(&candidate.body);
        if (sub != nullptr && sub->subagent_id == owner.subagent->id) {
          out.parent_item_id = candidate.id;
          break;
        }
      }
    }
    out.ordinal = decide::next_ordinal(projection);
  }
  // Only a new item takes the id, native reference and start time; a stored item keeps its own.
  if (existing == nullptr) {
    out.id = id;
    out.native_item_ref = native(session.driver, item.id);
    out.started_at = adapter_time(item.started_at);
  }
  // These fields are replaced on every event, so one that this event leaves unset is cleared on
  // the item.
  out.tool_source = std::move(tool_source);
  out.title = std::move(title);
  out.body = std::move(body);
  out.updated_at = now;
  out.completed_at = item.completed_at ? std::optional(adapter_time(*item.completed_at)) : std::nullopt;
  // The status always comes from the latest event.
  out.status = item_status(item.status);
  built.item = std::move(out);
  return built;
}

Ingested item_event(const contract::ThreadProjection& projection, const Children& children, const Session& session,
                    const am::Item& item, bool final, time::DateTimeUtc now, const Services& services) {
  // User messages produce nothing.
  if (std::holds_alternative<am::item_body::UserMessage>(item.body)) return {};
  const auto* run = current_run(projection);
  // Without a current run nothing is produced.
  if (run == nullptr) return {};

  auto built = turn_item(projection, children, session, *run, item, now, services);
  Ingested out;

  // A file change that an approval asked about shows its latest changes in the approval's item.
  if (const auto* change = std::get_if<am::item_body::FileChange>(&item.body)) {
    for (const auto& approval_item : projection.turn_items) {
      const auto* approval = std::get_if<contract::ApprovalRequestBody>(&approval_item.body);
      // Approvals with no detail cannot be matched to an item.
      if (approval == nullptr || !approval->detail) continue;
      const auto request = std::find_if(projection.runtime_requests.begin(), projection.runtime_requests.end(),
                                        [&](const auto& r) { return r.id == approval->request_id; });
      // Only approvals whose runtime request is still pending are refreshed.
      if (request == projection.runtime_requests.end() || request->status != contract::RuntimeRequestStatus::pending) {
        continue;
      }
      const auto* asked = std::get_if<am::FileChangeApproval>(&approval->detail->body);
      // Matches on the native item id, the adapter's own id for the item.
      if (asked == nullptr || approval->detail->native_item_id != item.id) continue;
      auto detail = *approval->detail;
      std::get<am::FileChangeApproval>(detail.body).changes = change->changes;
      auto updated = approval_item;
      updated.body = request_body(approval->request_id, detail);
      updated.updated_at = now;
      out.observations.push_back(contract::Observation::in_run(
          *run, DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(updated))));
    }
  }
  // Rows made by a subagent call are emitted in the run whether or not the event is final.
  for (auto& row : built.rows) out.observations.push_back(contract::Observation::in_run(*run, std::move(row)));

  // A non-final event only hands back the live item; no stored row is written.
  if (!final) {
    out.items.push_back(std::move(built.item));
    return out;
  }

  std::vector<DomainEventBody> rows;
  // A final agent message also stores its conversation message, created at the item's start time
  // or, lacking one, now.
  if (const auto* said = std::get_if<contract::AssistantMessageBody>(&built.item.body)) {
    contract::ConversationMessage message;
    message.id = said->message_id;
    message.thread_id = built.item.thread_id;
    message.text = said->text;
    message.run_id = built.item.run_id;
    message.node_id = built.item.node_id;
    message.created_at = built.item.started_at.value_or(now);
    message.updated_at = now;
    message.streaming = said->streaming;
    message.created_by = contract::Actor::agent;
    message.creation_source = contract::CreationSource::provider;
    message.role = contract::MessageRole::assistant;
    rows.push_back(DomainEventBody::make<DomainEventType::message_updated>(std::move(message)));
  }
  // Copied before built.item is moved into the row.
  const auto thread_id = built.item.thread_id;
  rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(built.item)));
  // An item in this thread is emitted in the run; one placed in a child thread goes out as rows
  // for that thread, the message row included.
  if (thread_id == projection.thread.id) {
    for (auto& row : rows) out.observations.push_back(contract::Observation::in_run(*run, std::move(row)));
  } else {
    out.child_rows.push_back(ChildRows{thread_id, std::move(rows)});
  }
  return out;
}

Ingested append_deltas(const std::vector<TurnItem>& turn_items, const Children& children,
                       std::string_view provider_thread_id, const std::vector<Delta>& deltas, time::DateTimeUtc now) {
  using Kind = am::agent_event::TextDelta::Kind;
  Ingested out;
  for (const auto& delta : deltas) {
    const auto id = item_id(provider_thread_id, delta.native_item_id);
    std::optional<TurnItem> item;
    // Items already made by this call are checked first, so several deltas for one item build on
    // one copy. The copy is removed and pushed back, so each item appears once, at its last delta:
    // deltas for A, B, A return B then A.
    const auto produced = std::find_if(out.items.begin(), out.items.end(), [&](const auto& i) { return i.id == id; });
    if (produced != out.items.end()) {
      item = std::move(*produced);
      out.items.erase(produced);
    } else if (const auto* held = find_item(turn_items, id)) {
      item = *held;
    } else {
      for (const auto& [child_id, child] : children.all()) {
        if (const auto* in_child = find_item(child->turn_items, id)) {
          item = *in_child;
          break;
        }
      }
    }
    // Deltas for items not found anywhere are dropped.
    if (!item) continue;

    bool appended = false;
    // Text is appended only when the delta kind matches the body: message text to agent messages,
    // reasoning or reasoning summary to reasoning, plan text to plans, command output to commands.
    // Other pairs leave the body unchanged.
    std::visit(
        [&](auto& body) {
          using B = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<B, contract::AssistantMessageBody>) {
            if (delta.kind == Kind::message) body.text += delta.text, appended = true;
          } else if constexpr (std::is_same_v<B, contract::ReasoningBody>) {
            if (delta.kind == Kind::reasoning || delta.kind == Kind::reasoning_summary) {
              body.text += delta.text, appended = true;
            }
          } else if constexpr (std::is_same_v<B, contract::ProposedPlanBody>) {
            if (delta.kind == Kind::plan) body.markdown += delta.text, appended = true;
          } else if constexpr (std::is_same_v<B, contract::CommandExecutionBody>) {
            if (delta.kind == Kind::command_output) {
              // Command output starts as an empty string when the body has none.
              if (!body.output) body.output.emplace();
              *body.output += delta.text;
              appended = true;
            }
          }
        },
        static_cast<TurnItemBody::variant&>(item->body));
    // updated_at moves only when text was appended, but the item is returned either way.
    if (appended) item->updated_at = now;
    out.items.push_back(std::move(*item));
  }
  return out;
}

}  // namespace agent::engine::ingest
