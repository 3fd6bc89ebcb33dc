/*
 * The pure half of run checkpoints: deterministic scope and checkpoint ids, the rows recorded for
 * a run's before and after snapshots, and lookups over a thread projection. The lookups answer
 * which scope and checkpoints a run has, what its two trees are, whether a tree id belongs to the
 * thread, whether an after capture is due, and where the thread's store lives. Every function
 * reads only its arguments, so the service can call them on a fresh read and again inside its
 * commit callback against the then-current projection.
 */
#include "agent/engine/checkpoints/checkpoints.hpp"

#include <algorithm>

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/decide/decision.hpp"
#include "agent/engine/ids.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::checkpoints {

std::string scope_id(std::string_view thread_id, std::string_view run_id) {
  return ids::join("checkpoint-scope", {"thread", thread_id, "name", run_id});
}

// Any phase other than `before` (0) is spelled "after", so phase 2 would give the same id as phase
// 1.
std::string checkpoint_id(std::string_view scope_id, std::uint32_t phase) {
  return ids::join("checkpoint", {"scope", scope_id, "name", phase == before ? "before" : "after"});
}

std::optional<contract::CheckpointScope> scope(std::string_view worktree_path, const contract::Run& run,
                                               time::DateTimeUtc now) {
  // The scope's node_id is the run's root node, so a run without one gets no scope and therefore
  // never gets checkpoints.
  if (!run.root_node_id) return std::nullopt;
  contract::CheckpointScope scope;
  scope.id = scope_id(run.thread_id, run.id);
  scope.thread_id = run.thread_id;
  scope.run_id = run.id;
  scope.node_id = *run.root_node_id;
  // A root_run scope has no parent, which is also why its ordinal_within_parent is 0.
  scope.parent_scope_id = std::nullopt;
  scope.provider_thread_id = run.provider_thread_id;
  scope.kind = contract::CheckpointScopeKind::root_run;
  scope.ordinal_within_parent = 0;
  scope.advances_app_run_count = true;
  scope.cwd = std::string(worktree_path);
  scope.created_at = now;
  return scope;
}

contract::Checkpoint row(const contract::CheckpointScope& scope, const contract::Run& run, std::uint32_t phase,
                         std::string tree, std::span<const ::model::CommitFile> files, time::DateTimeUtc now) {
  contract::Checkpoint checkpoint;
  checkpoint.id = checkpoint_id(scope.id, phase);
  checkpoint.thread_id = scope.thread_id;
  checkpoint.scope_id = scope.id;
  checkpoint.run_id = run.id;
  checkpoint.node_id = scope.node_id;
  // Only the after row links back, and its parent id is rebuilt from the scope id rather than
  // looked up, so it names the before checkpoint whether or not that row exists.
  if (phase != before) checkpoint.parent_checkpoint_id = checkpoint_id(scope.id, before);
  checkpoint.ordinal_within_scope = phase;
  checkpoint.app_run_ordinal = run.ordinal;
  checkpoint.ref = std::move(tree);
  checkpoint.status = contract::CheckpointStatus::ready;
  // Files without line counts are recorded with 0 additions and 0 deletions.
  for (const ::model::CommitFile& file : files) {
    checkpoint.files.push_back(contract::CheckpointFileSummary{
        file.path,
        std::string(::model::change_kind_word(file.kind)),
        file.additions.value_or(0),
        file.deletions.value_or(0),
    });
  }
  checkpoint.captured_at = now;
  return checkpoint;
}

const contract::CheckpointScope* run_scope(const contract::ThreadProjection& projection, std::string_view run_id) {
  for (const contract::CheckpointScope& scope : projection.checkpoint_scopes) {
    if (scope.kind == contract::CheckpointScopeKind::root_run && scope.run_id == run_id) return &scope;
  }
  return nullptr;
}

const contract::Checkpoint* phase_checkpoint(const contract::ThreadProjection& projection, std::string_view scope_id,
                                             std::uint32_t phase) {
  for (const contract::Checkpoint& checkpoint : projection.checkpoints) {
    if (checkpoint.scope_id == scope_id && checkpoint.ordinal_within_scope == phase) return &checkpoint;
  }
  return nullptr;
}

std::optional<Trees> pair(const contract::ThreadProjection& projection, std::string_view run_id) {
  const contract::CheckpointScope* scope = run_scope(projection, run_id);
  if (scope == nullptr) return std::nullopt;
  const contract::Checkpoint* first = phase_checkpoint(projection, scope->id, before);
  const contract::Checkpoint* second = phase_checkpoint(projection, scope->id, after);
  if (first == nullptr || second == nullptr) return std::nullopt;
  return Trees{first->ref, second->ref};
}

bool has_checkpoint_tree(const contract::ThreadProjection& projection, std::string_view tree) {
  // Without this, an empty tree would match the first checkpoint, since std::equal over an empty
  // range is true.
  if (tree.empty()) return false;
  const auto same = [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  };
  for (const contract::Checkpoint& checkpoint : projection.checkpoints) {
    const std::string_view ref = checkpoint.ref;
    // Prefix match that ignores ASCII case: tree "AB12" matches ref "ab12f0…" because both sides
    // are lowered. The size check keeps std::equal from reading past the end of a shorter ref.
    if (ref.size() >= tree.size() && std::equal(tree.begin(), tree.end(), ref.begin(), same)) return true;
  }
  return false;
}

std::optional<effects::PendingEffect> capture_effect(const contract::ThreadProjection& projection,
                                                     std::string_view run_id) {
  const contract::CheckpointScope* scope = run_scope(projection, run_id);
  if (scope == nullptr) return std::nullopt;
  // An after capture is due only between the two phases: with no before there is nothing to
  // compare against, and an existing after means it was already taken.
  if (phase_checkpoint(projection, scope->id, before) == nullptr) return std::nullopt;
  if (phase_checkpoint(projection, scope->id, after) != nullptr) return std::nullopt;
  // The id depends only on the run id, so asking twice for the same run gives the same effect id.
  return effects::PendingEffect{
      ids::join("effect", {"checkpoint", "checkpoint.capture", run_id}),
      projection.thread.id,
      std::nullopt,
      effects::request::CheckpointCapture{std::string(run_id), scope->id},
  };
}

std::optional<std::filesystem::path> store_of(const std::filesystem::path& folder, std::string_view thread_id) {
  if (!decide::valid_id(thread_id)) return std::nullopt;
  return folder / std::string(thread_id);
}

}  // namespace agent::engine::checkpoints
