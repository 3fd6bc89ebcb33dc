#pragma once

// The in-memory read model of one thread: the thread record and every record of the thread's work,
// as they stand after the thread's events up to some point. The engine core builds and changes it;
// this header gives the record, its deep copy and the one JSON form it has, the "projection" object
// of a thread-stream snapshot. Nothing reads a projection back: after a restart the engine replays
// the stored events.
//
// The projection is copied, moved and destroyed by functions defined once, in projection.cpp, where
// the list of visible items is built too: a unit that copies a projection calls those functions
// instead of compiling them again.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/engine/contract/context.hpp"
#include "agent/engine/contract/message.hpp"
#include "agent/engine/contract/plan.hpp"
#include "agent/engine/contract/provider_session.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/thread.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// Where a visible turn item comes from. The engine only makes "local" entries, items of the thread
// itself; the other two values belong to the written form.
enum class TurnItemVisibility : std::uint8_t { local, inherited, synthetic };

// One turn item as the thread shows it.
struct ProjectedTurnItem {
  // The entry's place in the list of visible items, from 0.
  std::uint32_t position = 0;
  TurnItemVisibility visibility = TurnItemVisibility::local;
  std::string source_thread_id;
  std::string source_item_id;
  TurnItem item;

  bool operator==(const ProjectedTurnItem&) const = default;
};

// Every list holds whole records, at most one per "id", found by comparing ids in turn. A copy shares
// nothing with its source, so a copy handed out under the thread's lock never sees later events.
// Projections have no equality.
struct ThreadProjection {
  std::vector<ContextHandoff> context_handoffs;
  std::vector<ContextTransfer> context_transfers;
  AppThread thread;
  // In ascending "ordinal".
  std::vector<Run> runs;
  std::vector<RunAttempt> attempts;
  std::vector<ExecutionNode> nodes;
  std::vector<Subagent> subagents;
  // The attached sessions only.
  std::vector<ProviderSession> provider_sessions;
  std::vector<ProviderThread> provider_threads;
  std::vector<ProviderTurn> provider_turns;
  std::vector<RuntimeRequest> runtime_requests;
  std::vector<ConversationMessage> messages;
  std::vector<PlanArtifact> plans;
  // In ascending "ordinal".
  std::vector<TurnItem> turn_items;
  std::vector<CheckpointScope> checkpoint_scopes;
  std::vector<Checkpoint> checkpoints;
  std::vector<ProjectedTurnItem> visible_turn_items;
  // The "occurredAt" of the last event folded in.
  time::DateTimeUtc updated_at;

  ThreadProjection();
  ThreadProjection(const ThreadProjection&);
  ThreadProjection(ThreadProjection&&) noexcept;
  ThreadProjection& operator=(const ThreadProjection&);
  ThreadProjection& operator=(ThreadProjection&&) noexcept;
  ~ThreadProjection();
};

// ---- JSON forms (instantiated once, in stream.cpp) -------------------------------------------------

// The "projection" object of a snapshot.
std::string to_json(const ThreadProjection& projection);
std::string to_json(const ProjectedTurnItem& item);

}  // namespace agent::engine::contract

// Built once, in projection.cpp.
extern template class std::vector<agent::engine::contract::ProjectedTurnItem>;

// Read and written out of line: the tables live in projection_codec.hpp, the reader and
// writer are built once, in projection.cpp.
JSON_CODEC(agent::engine::contract::TurnItemVisibility, enumeration, "TurnItemVisibility");
JSON_CODEC(agent::engine::contract::ProjectedTurnItem, record, "ProjectedTurnItem");
JSON_CODEC(agent::engine::contract::ThreadProjection, record, "ThreadProjection");

