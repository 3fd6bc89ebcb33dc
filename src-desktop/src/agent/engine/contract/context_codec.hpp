/*
 * Specializes the json library's Enum, Record and Union tables for each type context.hpp declares.
 * They map members to camelCase keys and enumerators to spelled words. Each record lists
 * json::field entries pairing a key with a member pointer and, for optional members, a presence
 * rule. Each table's name matches the string given to JSON_CODEC in context.hpp.
 */
#pragma once

// The JSON tables of context.hpp's records: their keys in order, presence rules, spellings and
// tags. Only context.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// context.hpp declares.

#include "agent/engine/contract/context.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::ContextTransferType> {
  static constexpr std::string_view name = "ContextTransferType";
  // The only word, for the single enumerator; a new enumerator has no spelling until its word is
  // added here and the size raised from 1.
  static constexpr std::array<std::string_view, 1> words{"provider_handoff"};
};

template <>
struct json::Enum<agent::engine::contract::ContextTransferStatus> {
  static constexpr std::string_view name = "ContextTransferStatus";
  // The words match the enumerators one for one in declaration order, so resolved_portable is the
  // second word.
  static constexpr std::array<std::string_view, 5> words{"pending", "resolved_portable", "failed", "consumed",
                                                         "superseded"};
};

template <>
struct json::Record<agent::engine::contract::ContextSourcePoint> {
  using T = agent::engine::contract::ContextSourcePoint;
  static constexpr std::string_view name = "ContextSourcePoint";
  // runId uses json::omit_absent where ContextTransfer's optional keys use json::nullable; the
  // rule is chosen per key, not per type.
  static constexpr auto fields = std::tuple{
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::PortableContext> {
  static constexpr std::string_view name = "PortableContext";
  // PortableContext and DeltaContext have the same single key, contextHandoffId, so the two
  // resolution alternatives differ in JSON only by the union's tag.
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
  // The tag key is named strategy, like ContextHandoff's strategy key. It takes the words below,
  // not the HandoffStrategy words.
  static constexpr std::string_view tag = "strategy";
  // Both arrays follow the variant's alternative order: portable_context pairs with
  // PortableContext, delta_context with DeltaContext.
  static constexpr std::array<std::string_view, 2> words{"portable_context", "delta_context"};
  static constexpr std::array<std::string_view, 2> variants{"PortableContext", "DeltaContext"};
};

template <>
struct json::Record<agent::engine::contract::ContextTransfer> {
  using T = agent::engine::contract::ContextTransfer;
  static constexpr std::string_view name = "ContextTransfer";
  // Keys follow ContextTransfer's member order. Every std::optional member is marked
  // json::nullable, while required members such as sourcePoint and createdBy carry no rule.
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
  // The third word is inline while the enumerator is inline_, because inline is a C++ keyword.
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
  // omittedItemIds is left out only when the optional is empty, which differs from a present empty
  // list. omittedItems is a separate count with no presence rule.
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
  // Optional members use two rules here: transferId, history and delivery are left out when
  // absent, while summaryMessageId and createdByProviderInstanceId use json::nullable.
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
