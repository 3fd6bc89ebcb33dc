#pragma once

// Turn item ingestion: an adapter item becomes the engine's turn item, placed in this thread or in a
// loaded child thread, stored when final and shown live otherwise; streamed text deltas are appended
// to the live items; and the small builders the rest of ingestion uses (engine items of a run, the
// item of a runtime request, provider references).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/time.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::engine::ingest {

// One streamed piece of text for the item `native_item_id`.
struct Delta {
  std::string native_item_id;
  std::string text;
  agent::model::agent_event::TextDelta::Kind kind = agent::model::agent_event::TextDelta::Kind::message;
};

// "turn-item:provider-thread:<provider thread id>:native-item:<item id>"
std::string item_id(std::string_view provider_thread_id, std::string_view native_item_id);
// "message:provider-thread:<provider thread id>:native-item:<item id>"
std::string message_id(std::string_view provider_thread_id, std::string_view native_item_id);
// "plan:provider-thread:<provider thread id>:native-item:<item id>"
std::string plan_id(std::string_view provider_thread_id, std::string_view native_item_id);
// "node:thread:<child thread id>:root"
std::string child_root_node_id(std::string_view child_thread_id);

// The turn-item status of an adapter item status.
contract::WorkStatus item_status(agent::model::ItemStatus status) noexcept;

// One adapter item event. Nothing for a user message or when the thread has no current run. A final
// event stores the item (and an agent message's conversation message); an earlier one only shows it.
Ingested item_event(const contract::ThreadProjection& projection, const Children& children, const Session& session,
                    const agent::model::Item& item, bool final, time::DateTimeUtc now,
                    const Services& services = {});

// The turn item of an adapter item in `run`, with the extra rows a subagent call makes.
struct BuiltItem {
  contract::TurnItem item;
  std::vector<contract::DomainEventBody> rows;
};
BuiltItem turn_item(const contract::ThreadProjection& projection, const Children& children, const Session& session,
                    const contract::Run& run, const agent::model::Item& item, time::DateTimeUtc now,
                    const Services& services = {});

// Appends each delta to its item (taken from this call's items, the thread's or a loaded child's);
// deltas for unknown items are dropped. Only live items come back, each once, at its last delta.
Ingested append_deltas(const std::vector<contract::TurnItem>& turn_items, const Children& children,
                       std::string_view provider_thread_id, const std::vector<Delta>& deltas, time::DateTimeUtc now);

// An item the engine makes for a run, keyed within the run: ordinal = the thread's next plus `bonus`,
// the three times = now.
contract::TurnItem signal_item(const contract::ThreadProjection& projection, const contract::Run& run,
                               std::string_view key, std::uint32_t bonus, contract::WorkStatus status,
                               contract::TurnItemBody body, time::DateTimeUtc now);
// signal_item with no bonus; an item written again keeps its ordinal and start time.
contract::TurnItem engine_item(const contract::ThreadProjection& projection, const contract::Run& run,
                               std::string_view key, contract::WorkStatus status, contract::TurnItemBody body,
                               time::DateTimeUtc now);

// The body of the item that shows a runtime request: "user_input_request" for questions, else
// "approval_request".
contract::TurnItemBody request_body(std::string_view request_id, const contract::RequestDetail& detail);

// A strong reference to the provider's own id.
contract::ProviderRef native(std::string_view driver, std::string_view native_id);

// The "dynamic_tool" body of a tool call: input JSON null when absent.
contract::TurnItemBody item_body(std::string_view tool_name, std::optional<boost::json::value> input,
                                 std::optional<boost::json::value> output);

}  // namespace agent::engine::ingest
