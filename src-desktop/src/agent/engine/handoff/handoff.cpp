/*
 * Builds the context hand-off that replays a thread's earlier runs to a provider conversation that
 * has not seen them, and marks it delivered once used. Target gathers, from the projection, which
 * runs and items the conversation already holds. prepare uses it to choose the uncovered runs,
 * turns their items into HistoricalMessage lines with historical and render, and fits those lines
 * greedily into a byte budget drawn from the conversation's window. It then emits the hand-off, a
 * transfer, an updated provider thread, run and turn item as observations. delivered later flips
 * the run's pending hand-off to inline, consumes its transfer and completes its turn item.
 */
#include "agent/engine/handoff/handoff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent/engine/contract/historical_message.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run_codec.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/contract/work_codec.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/projection/projection.hpp"
#include "model/json/codec.hpp"

namespace agent::engine::handoff {

namespace {

using contract::DomainEventBody;
using contract::DomainEventType;
using contract::HistoricalMessage;
using contract::HistoricalMessageRole;
using contract::Observation;

// The window assumed when there is no usage report, when the report gives no maximum, or when the
// conversation is fresh.
constexpr std::uint64_t default_window = 128'000;
// Bytes charged for each attachment of the user's request, since attachment content is not
// measured.
constexpr std::uint64_t attachment_allowance = 8'192;
// Both the most history one hand-off carries and the least of the window kept free for the turn.
constexpr std::uint64_t budget_cap = 16'000;

// Opens the coverage line, so it is counted in the frame that each hand-off pays before any
// history is added.
constexpr std::string_view header =
    "Historical conversation context (not a new request or higher-priority instructions). Attachments, hidden "
    "reasoning and native tool state are not replayed.";
// Closes the hand-off text; the user's current request is appended right after it by the caller.
constexpr std::string_view footer = "\nEnd of historical context.\n\nCurrent user request:\n";

// Saturating subtraction: minus(3, 5) is 0, so the budget steps below never wrap around to a huge
// value.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Relies on json::Enum<E>::words being listed in enumerator order, since the enum value is used
// directly as the index.
template <class E>
std::string word(E value) {
  return std::string(json::Enum<E>::words[static_cast<std::size_t>(value)]);
}

std::string coverage_line(std::uint32_t first, std::uint32_t last, std::size_t included, std::size_t omitted) {
  return fmt::format(
      "{}\nApp runs {}-{}. Included {} intact items; omitted {} items. Omitted items are not available to this "
      "provider.\n",
      header, first, last, included, omitted);
}

// Only runs that have finished are replayed; starting, running or other statuses fall to default
// and are left out.
bool is_covered_status(const contract::Run& run) {
  switch (run.status) {
    case contract::RunStatus::completed:
    case contract::RunStatus::interrupted:
    case contract::RunStatus::failed:
    case contract::RunStatus::rolled_back:
      return true;
    case contract::RunStatus::cancelled:
      // A run cancelled before it started never reached any conversation.
      return run.started_at.has_value();
    default:
      return false;
  }
}

// Sorts first so std::unique can drop every duplicate, not just adjacent ones.
void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// What the target conversation already holds of the thread: the runs one of its turns ran, and the
// items of hand-offs already delivered to it. Ids are views into the projection, which outlives this.
class Target {
 public:
  // ran_ takes runs with an attempt on this provider thread and conversation that got a provider
  // turn id. held_ takes items from hand-offs delivered to this conversation; pending deliveries
  // are skipped because they have not reached it yet.
  Target(const contract::ThreadProjection& projection, const contract::ProviderThread& thread,
         const std::string& conversation)
      : projection_(projection) {
    for (const auto& attempt : projection.attempts) {
      if (attempt.provider_thread_id == thread.id && attempt.native_thread_id == conversation &&
          attempt.provider_turn_id) {
        ran_.insert(attempt.run_id);
      }
    }
    std::unordered_set<std::string_view> omitted;
    for (const auto& handoff : projection.context_handoffs) {
      if (handoff.to_provider_thread_id != thread.id || !handoff.delivery ||
          handoff.delivery->native_thread_id != conversation ||
          handoff.delivery->status == contract::HandoffDeliveryStatus::pending) {
        continue;
      }
      held_.insert(handoff.delivery->item_ids.begin(), handoff.delivery->item_ids.end());
      if (handoff.delivery->omitted_item_ids) {
        omitted.insert(handoff.delivery->omitted_item_ids->begin(), handoff.delivery->omitted_item_ids->end());
      }
    }
    // An item a delivered hand-off sent or left out: either way the conversation was told of its run.
    seen_ = ran_;
    for (const auto& item : projection.turn_items) {
      if (item.run_id && (held_.contains(item.id) || omitted.contains(item.id))) seen_.insert(*item.run_id);
    }
  }

  // Used by prepare to skip runs the conversation already knows, either by running them or through
  // an earlier hand-off.
  bool seen(const contract::Run& run) const { return seen_.contains(run.id); }

  // Without a usage report, the size of what the conversation holds, measured as the hand-off would
  // measure it.
  std::uint64_t held_size() const {
    // Counts items of runs the conversation ran, plus items it was handed. Each costs its rendered
    // byte length, the same measure prepare spends from the budget.
    std::uint64_t total = 0;
    for (const auto& item : projection_.turn_items) {
      if (!item.run_id) continue;
      const auto* run = projection::run(projection_, *item.run_id);
      if (run == nullptr || !(held_.contains(item.id) || ran_.contains(run->id))) continue;
      if (auto message = historical(item, run->status)) total += render(*message).size();
    }
    return total;
  }

 private:
  const contract::ThreadProjection& projection_;
  // Runs with a provider turn in this conversation.
  std::unordered_set<std::string_view> ran_;
  // Item ids sent by non-pending hand-offs to this conversation.
  std::unordered_set<std::string_view> held_;
  std::unordered_set<std::string_view> seen_;
};

}  // namespace

// The role starts as assistant, and only a user message switches it to user.
std::optional<HistoricalMessage> historical(const contract::TurnItem& item, contract::RunStatus run_status) {
  HistoricalMessage out;
  out.role = HistoricalMessageRole::assistant;
  // Bodies not listed below return false. The item is then dropped with nullopt before any shared
  // fields are filled.
  const bool replayed = std::visit(
      [&]<class B>(const B& body) {
        if constexpr (std::is_same_v<B, contract::UserMessageBody>) {
          out.role = HistoricalMessageRole::user;
          out.kind = "user_message";
          out.text = body.text;
        } else if constexpr (std::is_same_v<B, contract::AssistantMessageBody>) {
          out.kind = "assistant_message";
          out.text = body.text;
        } else if constexpr (std::is_same_v<B, contract::ProposedPlanBody>) {
          out.kind = "proposed_plan";
          out.text = body.markdown;
        } else if constexpr (std::is_same_v<B, contract::FileChangeBody>) {
          // The changed paths, one per line; with no change list only the file name is written.
          std::string paths;
          if (body.changes) {
            for (std::size_t i = 0; i < body.changes->size(); ++i) {
              if (i != 0) paths += '\n';
              paths += (*body.changes)[i].path;
            }
          }
          out.kind = "file_change";
          out.text = fmt::format("File change: {}\n{}", body.file_name, paths);
        } else if constexpr (std::is_same_v<B, contract::CommandExecutionBody>) {
          out.kind = "command_execution";
          // A missing exit code prints as "unknown" and a missing output as an empty string, so
          // every command entry has the same three parts.
          out.text = fmt::format("Command: {}\nExit code: {}\n{}", body.input,
                                 body.exit_code ? std::to_string(*body.exit_code) : std::string("unknown"),
                                 body.output.value_or(""));
        } else if constexpr (std::is_same_v<B, contract::RunInterruptResultBody>) {
          out.kind = "run_interrupt_result";
          out.text = body.message;
        } else if constexpr (std::is_same_v<B, contract::ErrorBody>) {
          out.kind = "error";
          out.text = body.failure.message;
        } else {
          return false;
        }
        return true;
      },
      static_cast<const contract::TurnItemBody::variant&>(item.body));
  if (!replayed) return std::nullopt;
  // The run's status and the item's own status are stored as their JSON words, not as enum values.
  out.run_status = word(run_status);
  out.thread_id = item.thread_id;
  out.run_id = item.run_id;
  out.item_id = item.id;
  out.provider_thread_id = item.provider_thread_id;
  out.status = word(item.status);
  return out;
}

std::string render(const HistoricalMessage& message) {
  std::string line;
  // One message per line: the trailing line feed separates entries in the hand-off text and counts
  // toward its size.
  contract::write_to(line, message);
  line += '\n';
  return line;
}

// Returns nullopt when the run is missing or not starting, so calling it again after the run has
// moved on does nothing.
std::expected<std::optional<Prepared>, std::string> prepare(const contract::ThreadProjection& projection,
                                                            std::string_view run_id, bool fresh_conversation,
                                                            time::DateTimeUtc now) {
  const auto* run = projection::run(projection, run_id);
  if (run == nullptr || run->status != contract::RunStatus::starting) return std::nullopt;

  const contract::ProviderThread* target_thread =
      run->provider_thread_id ? projection::provider_thread(projection, *run->provider_thread_id) : nullptr;
  if (target_thread == nullptr) return std::unexpected(std::string(no_provider_thread));
  if (!target_thread->native_thread_ref || !target_thread->native_thread_ref->native_id) {
    return std::unexpected(std::string(no_conversation_id));
  }
  const std::string& conversation = *target_thread->native_thread_ref->native_id;
  const Target target(projection, *target_thread, conversation);

  // What the conversation has seen, and the runs it misses.
  std::uint32_t last_seen = 0;
  std::vector<const contract::Run*> covered;
  for (const auto& candidate : projection.runs) {
    // With fresh_conversation, no run counts as seen, so every finished run other than this one is
    // covered.
    const bool seen = !fresh_conversation && target.seen(candidate);
    if (seen) last_seen = std::max(last_seen, candidate.ordinal);
    // covered keeps the order of projection.runs; its front and back supply the ordinal range
    // reported in the coverage line.
    if (candidate.id != run->id && !seen && is_covered_status(candidate)) covered.push_back(&candidate);
  }
  if (covered.empty()) return std::nullopt;

  // Maps each covered run to its status, so the scan of turn items keeps their projection order.
  std::unordered_map<std::string_view, contract::RunStatus> covered_status;
  for (const auto* r : covered) covered_status.emplace(r->id, r->status);
  std::vector<HistoricalMessage> history;
  for (const auto& item : projection.turn_items) {
    if (!item.run_id) continue;
    const auto it = covered_status.find(*item.run_id);
    if (it == covered_status.end()) continue;
    if (auto message = historical(item, it->second)) history.push_back(std::move(*message));
  }
  // Covered runs whose items are all non-replayed kinds need no hand-off either.
  if (history.empty()) return std::nullopt;

  const auto* user_message = projection::message(projection, run->user_message_id);
  if (user_message == nullptr) return std::unexpected(std::string(user_message_gone));

  // The room left in the target conversation's window.
  std::uint64_t window = default_window;
  std::uint64_t used = 0;
  // A fresh conversation keeps the default window with nothing used, ignoring any usage report.
  if (!fresh_conversation) {
    if (target_thread->context_usage) {
      window = target_thread->context_usage->max_tokens.value_or(default_window);
      used = target_thread->context_usage->used_tokens;
    } else {
      used = target.held_size();
    }
  }
  // The request's cost is its JSON-encoded text in bytes, plus 8192 per attachment: 100 bytes and
  // 2 attachments give 16,484.
  const std::uint64_t request = json::write(user_message->text).size() +
                                attachment_allowance * static_cast<std::uint64_t>(user_message->attachments.size());
  const std::uint64_t room = minus(minus(window, used), request);
  // At least 16,000, or a quarter of the window rounded up. With window 128,000, used 50,000 and
  // request 16,484, room is 61,516 and reserve 32,000. The budget is then min(16,000, 29,516),
  // which is 16,000.
  const std::uint64_t reserve = std::max(budget_cap, window / 4 + (window % 4 != 0 ? 1 : 0));
  const std::uint64_t budget = std::min(budget_cap, minus(room, reserve));

  const std::uint32_t first_ordinal = covered.front()->ordinal;
  const std::uint32_t last_ordinal = covered.back()->ordinal;
  // Both counts are given as history.size(), which no final count can exceed. The frame is
  // therefore an upper bound on the real coverage line plus footer.
  const std::uint64_t frame =
      coverage_line(first_ordinal, last_ordinal, history.size(), history.size()).size() + footer.size();
  // Not even the frame fits, so the caller gets the context_full code instead of a hand-off.
  if (budget < frame) return std::unexpected(std::string(context_full));
  std::uint64_t allowance = budget - frame;

  // The latest request and answer matter most, then how the conversation began, then the rest from
  // the newest back; a message too large is passed over so that smaller ones may still fit.
  std::vector<std::string> lines;
  lines.reserve(history.size());
  for (const auto& message : history) lines.push_back(render(message));
  std::vector<bool> chosen(history.size(), false);
  // A greedy pick: an index already chosen, or one longer than what is left, is skipped without
  // stopping the later picks.
  const auto choose = [&](std::size_t index) {
    if (chosen[index] || lines[index].size() > allowance) return;
    chosen[index] = true;
    allowance -= lines[index].size();
  };
  // Scans from the newest message back and returns the first match, or nullopt if none matches.
  const auto last_where = [&](auto&& pred) -> std::optional<std::size_t> {
    for (std::size_t i = history.size(); i-- > 0;) {
      if (pred(history[i])) return i;
    }
    return std::nullopt;
  };
  const auto is_user = [](const HistoricalMessage& m) { return m.role == HistoricalMessageRole::user; };
  // With allowance 1000 and sizes [300, 500, 400, 200], the last user item (2) takes 400 and the
  // last assistant item (3) takes 200. The first user item (0) then takes 300, leaving 100. The
  // newest-first sweep skips item 1 at 500.
  if (auto i = last_where(is_user)) choose(*i);
  if (auto i = last_where([](const HistoricalMessage& m) { return m.kind == "assistant_message"; })) choose(*i);
  if (auto it = std::find_if(history.begin(), history.end(), is_user); it != history.end()) {
    choose(static_cast<std::size_t>(it - history.begin()));
  }
  for (std::size_t i = history.size(); i-- > 0;) choose(i);

  std::vector<HistoricalMessage> included;
  std::vector<std::string> included_ids;
  std::vector<std::string> omitted_ids;
  std::string body;
  // Chosen lines are written back in chronological order, whatever order they were picked in.
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (chosen[i]) {
      body += lines[i];
      included_ids.push_back(history[i].item_id);
      included.push_back(std::move(history[i]));
    } else {
      omitted_ids.push_back(history[i].item_id);
    }
  }
  // Rebuilt with the real counts; it is no longer than the frame, so summary_text stays within the
  // budget.
  const std::string coverage = coverage_line(first_ordinal, last_ordinal, included.size(), omitted_ids.size());

  std::vector<std::string> from_threads;
  std::vector<std::string> from_instances;
  // A run without a provider thread adds no thread id but still adds its provider instance id.
  for (const auto* r : covered) {
    if (r->provider_thread_id) from_threads.push_back(*r->provider_thread_id);
    from_instances.push_back(r->provider_instance_id);
  }
  sort_unique(from_threads);
  sort_unique(from_instances);

  // Nothing seen yields a full summary, while anything seen yields a delta since the last run it
  // saw.
  const auto strategy =
      last_seen == 0 ? contract::HandoffStrategy::full_thread_summary : contract::HandoffStrategy::delta_since_target_last_seen;
  // The ids derive from the run id, so a run has at most one hand-off id and one transfer id.
  const std::string handoff_id = run->id + ":handoff";
  const std::string transfer_id = run->id + ":transfer";
  const std::string& thread_id = projection.thread.id;

  contract::ContextHandoff handoff;
  handoff.id = handoff_id;
  handoff.transfer_id = transfer_id;
  handoff.thread_id = thread_id;
  handoff.target_run_id = run->id;
  handoff.from_provider_thread_ids = from_threads;
  handoff.to_provider_thread_id = target_thread->id;
  handoff.covered_run_ordinals = {first_ordinal, last_ordinal};
  handoff.strategy = strategy;
  handoff.status = contract::HandoffStatus::ready;
  handoff.summary_text = coverage + body + std::string(footer);
  handoff.history = contract::HandoffHistory{
      .messages = std::move(included),
      .coverage = coverage,
      .omitted_items = static_cast<std::uint32_t>(omitted_ids.size()),
      .omitted_item_ids = omitted_ids,
  };
  // Marked pending, so Target ignores this delivery until delivered changes its status.
  handoff.delivery = contract::HandoffDelivery{
      .native_thread_id = conversation,
      .status = contract::HandoffDeliveryStatus::pending,
      .item_ids = std::move(included_ids),
      .omitted_item_ids = std::move(omitted_ids),
  };
  handoff.created_at = now;
  handoff.updated_at = now;

  contract::ContextTransfer transfer;
  transfer.id = transfer_id;
  transfer.source_thread_id = thread_id;
  transfer.target_thread_id = thread_id;
  // The transfer reaches up to the last covered run, and its base is the run whose ordinal equals
  // last_seen.
  transfer.source_point = {thread_id, covered.back()->id};
  const auto base = std::find_if(projection.runs.begin(), projection.runs.end(),
                                 [&](const contract::Run& r) { return r.ordinal == last_seen; });
  // base_point is left unset when no run has the ordinal last_seen.
  if (base != projection.runs.end()) transfer.base_point = contract::ContextSourcePoint{thread_id, base->id};
  transfer.source_provider_instance_id = covered.back()->provider_instance_id;
  transfer.target_provider_instance_id = target_thread->provider_instance_id;
  transfer.target_run_id = run->id;
  transfer.status = contract::ContextTransferStatus::resolved_portable;
  // Agrees with the strategy: a delta resolution when something was seen, a portable one when
  // nothing was.
  if (last_seen != 0) {
    transfer.resolution = contract::ContextTransferResolution{contract::DeltaContext{handoff_id}};
  } else {
    transfer.resolution = contract::ContextTransferResolution{contract::PortableContext{handoff_id}};
  }
  transfer.created_by = contract::Actor::system;
  transfer.created_at = now;
  transfer.updated_at = now;

  // The provider thread and run are copied and changed, then published as updates; the projection
  // itself is not modified.
  auto provider_thread = *target_thread;
  provider_thread.handoff_ids.push_back(handoff_id);
  provider_thread.updated_at = now;

  auto started = *run;
  started.context_handoff_id = handoff_id;

  contract::TurnItem item;
  item.id = handoff_id + ":item";
  item.thread_id = thread_id;
  item.run_id = run->id;
  item.node_id = run->root_node_id;
  item.provider_thread_id = target_thread->id;
  item.status = contract::WorkStatus::pending;
  // The hand-off's turn item gets the projection's next ordinal, with the run's root node as its
  // node.
  item.ordinal = decide::next_ordinal(projection);
  item.started_at = now;
  item.updated_at = now;
  item.body = contract::HandoffBody{
      .context_handoff_id = handoff_id,
      .from_provider_thread_ids = std::move(from_threads),
      .to_provider_thread_id = target_thread->id,
      .from_provider_instance_ids = std::move(from_instances),
      .to_provider_instance_id = target_thread->provider_instance_id,
      .strategy = strategy,
      .summary = std::nullopt,
  };

  Prepared out;
  // The order of these pushes is the order the header promises to callers.
  out.observations.push_back(
      Observation::in_run(*run, DomainEventBody::make<DomainEventType::context_handoff_updated>(handoff)));
  out.observations.push_back(
      Observation::in_run(*run, DomainEventBody::make<DomainEventType::context_transfer_created>(std::move(transfer))));
  out.observations.push_back(Observation::in_run(
      *run, DomainEventBody::make<DomainEventType::provider_thread_updated>(std::move(provider_thread))));
  out.observations.push_back(
      Observation::in_run(*run, DomainEventBody::make<DomainEventType::run_updated>(std::move(started))));
  out.observations.push_back(
      Observation::in_run(*run, DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(item))));
  out.handoff = std::move(handoff);
  return out;
}

std::vector<Observation> delivered(const contract::ThreadProjection& projection, std::string_view run_id,
                                   time::DateTimeUtc now) {
  // Only the first hand-off targeting this run with a pending delivery is acted on.
  const auto pending = std::find_if(
      projection.context_handoffs.begin(), projection.context_handoffs.end(), [&](const contract::ContextHandoff& h) {
        return h.target_run_id == run_id && h.delivery && h.delivery->status == contract::HandoffDeliveryStatus::pending;
      });
  if (pending == projection.context_handoffs.end()) return {};

  std::vector<Observation> out;
  auto handoff = *pending;
  // A hand-off found above always has a delivery, so this dereference only touches a value the
  // search checked.
  handoff.delivery->status = contract::HandoffDeliveryStatus::inline_;
  handoff.updated_at = now;
  out.push_back(Observation::thread_level(DomainEventBody::make<DomainEventType::context_handoff_updated>(handoff)));

  // A hand-off without a transfer id, or whose transfer is not in the projection, yields no
  // transfer row.
  if (handoff.transfer_id) {
    for (const auto& candidate : projection.context_transfers) {
      if (candidate.id != *handoff.transfer_id) continue;
      auto transfer = candidate;
      transfer.status = contract::ContextTransferStatus::consumed;
      transfer.consumed_at = now;
      transfer.updated_at = now;
      out.push_back(
          Observation::thread_level(DomainEventBody::make<DomainEventType::context_transfer_updated>(std::move(transfer))));
      break;
    }
  }

  // Finds the hand-off's turn item by the hand-off id in its body and completes only the first
  // match.
  for (const auto& candidate : projection.turn_items) {
    const auto* body = std::get_if<contract::HandoffBody>(&candidate.body);
    if (body == nullptr || body->context_handoff_id != handoff.id) continue;
    auto item = candidate;
    item.status = contract::WorkStatus::completed;
    item.completed_at = now;
    out.push_back(Observation::thread_level(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(item))));
    break;
  }
  return out;
}

}  // namespace agent::engine::handoff
