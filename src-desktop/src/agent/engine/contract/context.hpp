#pragma once

// Context transfers and hand-offs: how the conversation of a thread is carried into a provider
// conversation that has not seen all of it, and what is sent there.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in context.cpp, where the lists of them are built too: a unit
// that copies a transfer or a hand-off calls those functions instead of compiling them again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/engine/contract/actor.hpp"
#include "agent/engine/contract/historical_message.hpp"
#include "agent/engine/contract/message_context.hpp"
#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// ---- Transfers ----------------------------------------------------------------------------------

// One kind so far; it carries no data.
enum class ContextTransferType : std::uint8_t { provider_handoff };

enum class ContextTransferStatus : std::uint8_t { pending, resolved_portable, failed, consumed, superseded };

// A point in a thread's history: the thread and the last run it covers.
struct ContextSourcePoint {
  std::string thread_id;
  std::optional<std::string> run_id;  // left out of the text when absent, never null
  bool operator==(const ContextSourcePoint&) const = default;
};

// A self-contained summary, for a conversation that has seen none of the thread.
struct PortableContext {
  std::string context_handoff_id;
  bool operator==(const PortableContext&) const = default;
};

// Only what the receiving conversation has not seen since the transfer's base point.
struct DeltaContext {
  std::string context_handoff_id;
  bool operator==(const DeltaContext&) const = default;
};

struct ContextTransferResolution : std::variant<PortableContext, DeltaContext> {
  using variant::variant;
};

struct ContextTransfer {
  std::string id;
  ContextTransferType type = ContextTransferType::provider_handoff;
  std::string source_thread_id;
  std::string target_thread_id;
  ContextSourcePoint source_point;
  std::optional<ContextSourcePoint> base_point;  // absent: the receiver has seen none of the runs
  std::optional<std::string> source_provider_instance_id;
  std::optional<std::string> target_provider_instance_id;
  std::optional<std::string> target_run_id;
  ContextTransferStatus status = ContextTransferStatus::pending;
  std::optional<ContextTransferResolution> resolution;
  Actor created_by{};
  std::optional<std::string> error;
  time::DateTimeUtc created_at;
  time::DateTimeUtc updated_at;
  std::optional<time::DateTimeUtc> consumed_at;
  ContextTransfer();
  ContextTransfer(const ContextTransfer&);
  ContextTransfer(ContextTransfer&&) noexcept;
  ContextTransfer& operator=(const ContextTransfer&);
  ContextTransfer& operator=(ContextTransfer&&) noexcept;
  ~ContextTransfer();
  bool operator==(const ContextTransfer&) const;
};

// ---- Hand-offs ----------------------------------------------------------------------------------

enum class HandoffStrategy : std::uint8_t { delta_since_target_last_seen, full_thread_summary };
enum class HandoffStatus : std::uint8_t { pending, ready, failed, superseded };
enum class HandoffDeliveryStatus : std::uint8_t { pending, injected, inline_ };

struct CoveredRunOrdinals {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  bool operator==(const CoveredRunOrdinals&) const = default;
};

// The messages the hand-off text was made from, and what was left out of it.
struct HandoffHistory {
  std::vector<HistoricalMessage> messages;
  std::string coverage;  // the heading of the hand-off text
  std::uint32_t omitted_items = 0;
  std::optional<std::vector<std::string>> omitted_item_ids;
  bool operator==(const HandoffHistory&) const = default;
};

struct HandoffDelivery {
  std::string native_thread_id;
  HandoffDeliveryStatus status = HandoffDeliveryStatus::pending;
  std::vector<std::string> item_ids;  // the turn items of the history's messages, in order
  std::optional<std::vector<std::string>> omitted_item_ids;
  bool operator==(const HandoffDelivery&) const = default;
};

struct ContextHandoff {
  std::string id;
  std::optional<std::string> transfer_id;
  std::string thread_id;
  std::string target_run_id;
  std::vector<std::string> from_provider_thread_ids;
  std::string to_provider_thread_id;
  CoveredRunOrdinals covered_run_ordinals;
  HandoffStrategy strategy = HandoffStrategy::delta_since_target_last_seen;
  HandoffStatus status = HandoffStatus::pending;
  std::optional<std::string> summary_message_id;
  std::string summary_text;  // placed before the user's request in the target run
  std::optional<HandoffHistory> history;
  std::optional<HandoffDelivery> delivery;
  std::optional<std::string> created_by_provider_instance_id;
  time::DateTimeUtc created_at;
  time::DateTimeUtc updated_at;
  ContextHandoff();
  ContextHandoff(const ContextHandoff&);
  ContextHandoff(ContextHandoff&&) noexcept;
  ContextHandoff& operator=(const ContextHandoff&);
  ContextHandoff& operator=(ContextHandoff&&) noexcept;
  ~ContextHandoff();
  bool operator==(const ContextHandoff&) const;
};

std::string write(const ContextTransfer& transfer);
std::expected<ContextTransfer, json::Error> read_context_transfer(std::string_view text);

std::string write(const ContextHandoff& handoff);
std::expected<ContextHandoff, json::Error> read_context_handoff(std::string_view text);

}  // namespace agent::engine::contract

// Built once, in context.cpp.
extern template class std::vector<agent::engine::contract::ContextTransfer>;
extern template class std::vector<agent::engine::contract::ContextHandoff>;

// Read and written out of line: the tables live in context_codec.hpp, the reader and
// writer are built once, in context.cpp.
JSON_CODEC(agent::engine::contract::ContextTransferType, enumeration, "ContextTransferType");
JSON_CODEC(agent::engine::contract::ContextTransferStatus, enumeration, "ContextTransferStatus");
JSON_CODEC(agent::engine::contract::ContextSourcePoint, record, "ContextSourcePoint");
JSON_CODEC(agent::engine::contract::PortableContext, record, "PortableContext");
JSON_CODEC(agent::engine::contract::DeltaContext, record, "DeltaContext");
JSON_CODEC(agent::engine::contract::ContextTransferResolution, internal_union, "ContextTransferResolution");
JSON_CODEC(agent::engine::contract::ContextTransfer, record, "ContextTransfer");
JSON_CODEC(agent::engine::contract::HandoffStrategy, enumeration, "HandoffStrategy");
JSON_CODEC(agent::engine::contract::HandoffStatus, enumeration, "HandoffStatus");
JSON_CODEC(agent::engine::contract::HandoffDeliveryStatus, enumeration, "HandoffDeliveryStatus");
JSON_CODEC(agent::engine::contract::CoveredRunOrdinals, record, "CoveredRunOrdinals");
JSON_CODEC(agent::engine::contract::HandoffHistory, record, "HandoffHistory");
JSON_CODEC(agent::engine::contract::HandoffDelivery, record, "HandoffDelivery");
JSON_CODEC(agent::engine::contract::ContextHandoff, record, "ContextHandoff");

