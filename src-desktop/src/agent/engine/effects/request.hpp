#pragma once

// Effects: the work outside the database that a decision asks for (start, steer or interrupt a
// provider turn, detach a provider session, capture a checkpoint, deliver an answer). A decision
// never performs them; the commit stores them as pending rows in the same transaction as the
// decision's events, and the thread's effect worker performs them afterwards, oldest first. The
// request's JSON text is what the queue stores, so its key order and tags are fixed for good.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in request.cpp, where the lists of them are built too: a unit
// that copies a request calls those functions instead of compiling them again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "model/json/declare.hpp"

namespace agent::engine::effects {

namespace request {

// Start the provider turn of the run.
struct ProviderTurnStart {
  std::string run_id;

  bool operator==(const ProviderTurnStart&) const = default;
};

// Interrupt the provider turn of the run.
struct ProviderTurnInterrupt {
  std::string run_id;
  std::string provider_turn_id;

  bool operator==(const ProviderTurnInterrupt&) const = default;
};

// Steer the running provider turn with the message.
struct ProviderTurnSteer {
  std::string provider_session_id;
  std::string provider_thread_id;
  std::string provider_turn_id;
  std::string message_id;

  bool operator==(const ProviderTurnSteer&) const = default;
};

struct ProviderSessionDetach {
  std::string provider_session_id;

  bool operator==(const ProviderSessionDetach&) const = default;
};

// Capture the checkpoint of the run's scope. The only effect that survives an interruption and a
// restart: a capture left running goes back to the queue.
struct CheckpointCapture {
  std::string run_id;
  std::string scope_id;

  bool operator==(const CheckpointCapture&) const = default;
};

// Deliver the stored answer of the runtime request to the agent.
struct RuntimeRequestRespond {
  std::string request_id;

  bool operator==(const RuntimeRequestRespond&) const = default;
};

}  // namespace request

enum class EffectType : std::uint8_t {
  provider_turn_start,
  provider_turn_interrupt,
  provider_turn_steer,
  provider_session_detach,
  checkpoint_capture,
  runtime_request_respond,
};

inline constexpr std::size_t effect_type_count = 6;

using EffectRequestVariants =
    std::variant<request::ProviderTurnStart, request::ProviderTurnInterrupt, request::ProviderTurnSteer,
                 request::ProviderSessionDetach, request::CheckpointCapture, request::RuntimeRequestRespond>;

static_assert(std::variant_size_v<EffectRequestVariants> == effect_type_count);

struct EffectRequest : EffectRequestVariants {
  using EffectRequestVariants::EffectRequestVariants;

  EffectType type() const noexcept { return static_cast<EffectType>(index()); }
  // The tag as written under "type", e.g. "checkpoint.capture".
  std::string_view type_name() const noexcept;

  EffectRequest();
  EffectRequest(const EffectRequest&);
  EffectRequest(EffectRequest&&) noexcept;
  EffectRequest& operator=(const EffectRequest&);
  EffectRequest& operator=(EffectRequest&&) noexcept;
  ~EffectRequest();
  bool operator==(const EffectRequest&) const;
};

// An effect produced by a decision (or by the commit's own follow-up) and not stored yet. Whoever
// builds it chooses the id, which must be unique among all effects ever stored.
struct PendingEffect {
  std::string id;
  std::string thread_id;
  // The command whose decision produced it; absent for work that no command asked for.
  std::optional<std::string> command_id;
  EffectRequest request;

  bool operator==(const PendingEffect&) const = default;
};

// ---- JSON form (instantiated once, in request.cpp) ------------------------------------------------

// Compact, "type" first, the fields in declaration order.
std::string to_json(const EffectRequest& request);
// Reads a stored request: an object with the tag anywhere among its keys (or an array of the tag and
// the fields in order); every field of the tag once, other keys ignored.
std::expected<EffectRequest, json::Error> read_effect_request(std::string_view text);

}  // namespace agent::engine::effects

// Built once, in request.cpp.
extern template class std::vector<agent::engine::effects::PendingEffect>;

namespace agent::engine::store {

// A stored effect handed to the thread's worker after it was claimed (marked running).
struct StoredEffect {
  std::string id;
  std::string thread_id;
  effects::EffectRequest request;
  // The command whose decision produced it; absent for work that no command asked for.
  std::optional<std::string> command_id;

  bool operator==(const StoredEffect&) const = default;
};

}  // namespace agent::engine::store

// Read and written out of line: the tables live in request_codec.hpp, the reader and
// writer are built once, in request.cpp.
JSON_CODEC(agent::engine::effects::request::ProviderTurnStart, record, "ProviderTurnStart");
JSON_CODEC(agent::engine::effects::request::ProviderTurnInterrupt, record, "ProviderTurnInterrupt");
JSON_CODEC(agent::engine::effects::request::ProviderTurnSteer, record, "ProviderTurnSteer");
JSON_CODEC(agent::engine::effects::request::ProviderSessionDetach, record, "ProviderSessionDetach");
JSON_CODEC(agent::engine::effects::request::CheckpointCapture, record, "CheckpointCapture");
JSON_CODEC(agent::engine::effects::request::RuntimeRequestRespond, record, "RuntimeRequestRespond");
JSON_CODEC(agent::engine::effects::EffectRequest, internal_union, "EffectRequest");
