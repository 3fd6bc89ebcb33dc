#pragma once

// The rows that close a run which stops before its provider turn ends (the user interrupts it, the
// session closes, the app restarts with work in flight). The run interrupt decision, provider-output
// ingestion and the recovery of lost work all write the same set; these builders make them. They
// return event bodies (or records) and leave each event's context to the caller. Records the
// projection does not hold are skipped; nothing fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/decide/decision.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::decide {

// "run.interrupt" {runId, holdQueue}: records the interrupt request item; with a provider turn it asks
// the provider to interrupt (the rows follow when the turn ends), without one the run stops at once
// and the commit cancels the thread's pending effects but checkpoint captures. With `hold_queue` the
// queue is held with reason "stopped". Refused with "Run {} does not exist." or
// "Run {} is not interruptible.".
std::expected<void, Rejection> run_interrupt(const contract::ThreadProjection& projection, Draft& draft,
                                             std::string_view run_id, bool hold_queue);

// "turn-item:run:<run id>:signal:<key>": a run's engine-made item, e.g. "interrupt-request".
std::string signal_item_id(std::string_view run_id, std::string_view key);
// "turn-item:runtime-request:<request id>": the item that shows a runtime request.
std::string request_item_id(std::string_view request_id);

// The ordinal after the projection's last turn item; with no items, 1 in a thread that a provider
// created as a subagent (its prompt holds 0), else 0.
std::uint32_t next_ordinal(const contract::ThreadProjection& projection);

// A run's signal item: id from the run and key, the run's root node and provider thread, every
// provider and display field absent, the three times = now.
contract::TurnItem interrupt_item(const contract::ThreadProjection& projection, const contract::Run& run,
                                  std::string_view key, std::uint32_t ordinal, contract::WorkStatus status,
                                  contract::TurnItemBody body, time::DateTimeUtc now);

// An open turn item closed with `status` at `now`: completed and updated then, and a message,
// reasoning or plan no longer streaming.
contract::TurnItem closed_item(const contract::TurnItem& item, contract::WorkStatus status, time::DateTimeUtc now);

// The run, its active attempt and root node interrupted; its open items (not request items)
// interrupted, an agent message's conversation message closed with its item (no longer streaming,
// with the item's text); its pending requests cancelled and closed; its open subagents stopped. In
// that order: open items (each followed by its message), each request with its closing rows,
// subagents, attempt, root node, run.
std::vector<contract::DomainEventBody> interrupted_rows(const contract::ThreadProjection& projection,
                                                        const contract::Run& run, time::DateTimeUtc now);

// The request's item with `item_status`, and its node completed, interrupted or cancelled to match.
std::vector<contract::DomainEventBody> closed_request_rows(const contract::ThreadProjection& projection,
                                                           const contract::RuntimeRequest& request,
                                                           contract::WorkStatus item_status, time::DateTimeUtc now);

// Every open subagent (of the given run, or of the whole thread) and its node, interrupted.
std::vector<contract::DomainEventBody> stopped_subagent_rows(const contract::ThreadProjection& projection,
                                                             std::optional<std::string_view> run_id,
                                                             time::DateTimeUtc now);

// After the request `request_id` is answered: the waiting active run put back to running, when no other
// request is still pending; else nothing.
std::optional<contract::Run> resumed_run(const contract::ThreadProjection& projection, std::string_view request_id);

}  // namespace agent::engine::decide
