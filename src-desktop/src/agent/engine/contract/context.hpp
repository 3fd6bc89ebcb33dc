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

template <>
struct json::Enum<agent::engine::contract::ContextTransferType> {
  static constexpr std::string_view name = "ContextTransferType";
  static constexpr std::array<std::string_view, 1> words{"provider_handoff"};
};

template <>
struct json::Enum<agent::engine::contract::ContextTransferStatus> {
  static constexpr std::string_view name = "ContextTransferStatus";
  static constexpr std::array<std::string_view, 5> words{"pending", "resolved_portable", "failed", "consumed",
                                                         "superseded"};
};

template <>
struct json::Record<agent::engine::contract::ContextSourcePoint> {
  using T = agent::engine::contract::ContextSourcePoint;
  static constexpr std::string_view name = "ContextSourcePoint";
  static constexpr auto fields = std::tuple{
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::PortableContext> {
  static constexpr std::string_view name = "PortableContext";
  static constexpr auto fields =
      std::tuple{json::field("contextHandoffId", &agent::engine::contract::PortableContext::context_handoff_id)};
};

template <>
struct json::Record<agent::engine::contract::DeltaContext> {
  static constexpr std::string_view name = "DeltaContext";
  static constexpr auto fields =
      std::tuple{json::field("contextHandoffId", &agent::engine::contract::DeltaContext::context_handoff_id)};
};

template <>
struct json::Union<agent::engine::contract::ContextTransferResolution> {
  static constexpr std::string_view name = "ContextTransferResolution";
  static constexpr std::string_view tag = "strategy";
  static constexpr std::array<std::string_view, 2> words{"portable_context", "delta_context"};
  static constexpr std::array<std::string_view, 2> variants{"PortableContext", "DeltaContext"};
};

template <>
struct json::Record<agent::engine::contract::ContextTransfer> {
  using T = agent::engine::contract::ContextTransfer;
  static constexpr std::string_view name = "ContextTransfer";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("type", &T::type),
      json::field("sourceThreadId", &T::source_thread_id),
      json::field("targetThreadId", &T::target_thread_id),
      json::field("sourcePoint", &T::source_point),
      json::field("basePoint", &T::base_point, json::nullable),
      json::field("sourceProviderInstanceId", &T::source_provider_instance_id, json::nullable),
      json::field("targetProviderInstanceId", &T::target_provider_instance_id, json::nullable),
      json::field("targetRunId", &T::target_run_id, json::nullable),
      json::field("status", &T::status),
      json::field("resolution", &T::resolution, json::nullable),
      json::field("createdBy", &T::created_by),
      json::field("error", &T::error, json::nullable),
      json::field("createdAt", &T::created_at),
      json::field("updatedAt", &T::updated_at),
      json::field("consumedAt", &T::consumed_at, json::nullable),
  };
};

template <>
struct json::Enum<agent::engine::contract::HandoffStrategy> {
  static constexpr std::string_view name = "HandoffStrategy";
  static constexpr std::array<std::string_view, 2> words{"delta_since_target_last_seen", "full_thread_summary"};
};

template <>
struct json::Enum<agent::engine::contract::HandoffStatus> {
  static constexpr std::string_view name = "HandoffStatus";
  static constexpr std::array<std::string_view, 4> words{"pending", "ready", "failed", "superseded"};
};

template <>
struct json::Enum<agent::engine::contract::HandoffDeliveryStatus> {
  static constexpr std::string_view name = "HandoffDeliveryStatus";
  static constexpr std::array<std::string_view, 3> words{"pending", "injected", "inline"};
};

template <>
struct json::Record<agent::engine::contract::CoveredRunOrdinals> {
  using T = agent::engine::contract::CoveredRunOrdinals;
  static constexpr std::string_view name = "CoveredRunOrdinals";
  static constexpr auto fields = std::tuple{
      json::field("from", &T::from),
      json::field("to", &T::to),
  };
};

template <>
struct json::Record<agent::engine::contract::HandoffHistory> {
  using T = agent::engine::contract::HandoffHistory;
  static constexpr std::string_view name = "HandoffHistory";
  static constexpr auto fields = std::tuple{
      json::field("messages", &T::messages),
      json::field("coverage", &T::coverage),
      json::field("omittedItems", &T::omitted_items),
      json::field("omittedItemIds", &T::omitted_item_ids, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::HandoffDelivery> {
  using T = agent::engine::contract::HandoffDelivery;
  static constexpr std::string_view name = "HandoffDelivery";
  static constexpr auto fields = std::tuple{
      json::field("nativeThreadId", &T::native_thread_id),
      json::field("status", &T::status),
      json::field("itemIds", &T::item_ids),
      json::field("omittedItemIds", &T::omitted_item_ids, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::ContextHandoff> {
  using T = agent::engine::contract::ContextHandoff;
  static constexpr std::string_view name = "ContextHandoff";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("transferId", &T::transfer_id, json::omit_absent),
      json::field("threadId", &T::thread_id),
      json::field("targetRunId", &T::target_run_id),
      json::field("fromProviderThreadIds", &T::from_provider_thread_ids),
      json::field("toProviderThreadId", &T::to_provider_thread_id),
      json::field("coveredRunOrdinals", &T::covered_run_ordinals),
      json::field("strategy", &T::strategy),
      json::field("status", &T::status),
      json::field("summaryMessageId", &T::summary_message_id, json::nullable),
      json::field("summaryText", &T::summary_text),
      json::field("history", &T::history, json::omit_absent),
      json::field("delivery", &T::delivery, json::omit_absent),
      json::field("createdByProviderInstanceId", &T::created_by_provider_instance_id, json::nullable),
      json::field("createdAt", &T::created_at),
      json::field("updatedAt", &T::updated_at),
  };
};
