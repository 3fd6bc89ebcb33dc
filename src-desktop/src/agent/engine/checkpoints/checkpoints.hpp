#pragma once

// Turn checkpoints, the pure half. Every run of a thread is bracketed by two snapshots of the
// thread's worktree, taken into a private object store per thread: a "before" checkpoint (phase 0)
// when its provider turn starts and an "after" checkpoint (phase 1) once the run has ended, with the
// files that changed between them. A run has one root_run scope, fixed by the thread and run ids,
// and in it at most one checkpoint of each phase; every lookup takes the first match in projection
// order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/time.hpp"
#include "model/repository.hpp"

namespace agent::engine::checkpoints {

inline constexpr std::uint32_t before = 0;
inline constexpr std::uint32_t after = 1;

// "checkpoint-scope:thread:<thread id>:name:<run id>".
std::string scope_id(std::string_view thread_id, std::string_view run_id);
// "checkpoint:scope:<scope id>:name:before" (phase 0) or "...:after" (phase 1).
std::string checkpoint_id(std::string_view scope_id, std::uint32_t phase);

// The root_run scope of a run, taken in `worktree_path` at `now`; nothing for a run without a root node.
std::optional<contract::CheckpointScope> scope(std::string_view worktree_path, const contract::Run& run,
                                               time::DateTimeUtc now);

// The checkpoint of one phase of the scope: the tree id as "ref", status ready, the changed files
// (none before) and, after, the before checkpoint's id as parent.
contract::Checkpoint row(const contract::CheckpointScope& scope, const contract::Run& run, std::uint32_t phase,
                         std::string tree, std::span<const ::model::CommitFile> files, time::DateTimeUtc now);

// The first root_run scope of the run, or nothing.
const contract::CheckpointScope* run_scope(const contract::ThreadProjection& projection, std::string_view run_id);
// The first checkpoint of the scope with that phase, or nothing.
const contract::Checkpoint* phase_checkpoint(const contract::ThreadProjection& projection, std::string_view scope_id,
                                             std::uint32_t phase);

// The before and after trees of a run.
struct Trees {
  std::string before;
  std::string after;

  bool operator==(const Trees&) const = default;
};

// The trees of the run's two checkpoints; nothing when the scope or either checkpoint is missing.
std::optional<Trees> pair(const contract::ThreadProjection& projection, std::string_view run_id);

// Whether `tree` (a tree id, full or abbreviated, in either case) names a checkpoint of the thread.
bool has_checkpoint_tree(const contract::ThreadProjection& projection, std::string_view tree);

// The effect that asks for the run's after checkpoint: only when its before checkpoint exists and its
// after checkpoint does not. Id "effect:checkpoint:checkpoint.capture:<run id>", no command id.
std::optional<effects::PendingEffect> capture_effect(const contract::ThreadProjection& projection,
                                                     std::string_view run_id);

// The object store of a thread: `folder` joined with the thread id. The id is checked first (1 to 80
// letters, digits or hyphens) so that no id can name a path outside the folder; nothing otherwise.
std::optional<std::filesystem::path> store_of(const std::filesystem::path& folder, std::string_view thread_id);

}  // namespace agent::engine::checkpoints
