/*
 * Tests the pure checkpoint helpers: building a scope from a run, forming checkpoint ids, building
 * the before and after rows, deciding when a capture effect is due, pairing the two trees of a
 * run, and finding a thread's store folder. The helpers feed each other. scope yields the scope id
 * that checkpoint_id and row derive from. with_checkpoints then assembles a projection from a
 * scope and its rows, which capture_effect and pair read back.
 */
#include <gtest/gtest.h>

#include "agent/engine/checkpoints/checkpoints.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"

namespace agent_engine_checkpoints_checkpoints_test {

namespace {

namespace checkpoints = agent::engine::checkpoints;
namespace contract = agent::engine::contract;
namespace effects = agent::engine::effects;
using agent::engine::time::DateTimeUtc;

// The one run every test builds on. Its ordinal 4 reappears as app_run_ordinal on every row, and
// its root_node_id is what lets scope succeed.
contract::Run run_r1() {
  contract::Run run;
  run.id = "r1";
  run.thread_id = "t1";
  run.ordinal = 4;
  run.root_node_id = "n1";
  run.provider_thread_id = "pt1";
  return run;
}

// A fixed instant, so created_at and captured_at can be compared exactly.
const DateTimeUtc now = DateTimeUtc::from_ms(1'700'000'000'000);

TEST(CheckpointIds, AreJoinedFromTheThreadAndRun) {
  const auto scope = checkpoints::scope("/work/repo", run_r1(), now);
  ASSERT_TRUE(scope);
  // A scope id is "checkpoint-scope:thread:<thread>:name:<run>". Inside a checkpoint id its colons
  // are percent-encoded as %3A, so the outer ":scope:" and ":name:" separators stay unambiguous.
  EXPECT_EQ(scope->id, "checkpoint-scope:thread:t1:name:r1");
  EXPECT_EQ(checkpoints::checkpoint_id(scope->id, checkpoints::before),
            "checkpoint:scope:checkpoint-scope%3Athread%3At1%3Aname%3Ar1:name:before");
  EXPECT_EQ(checkpoints::checkpoint_id(scope->id, checkpoints::after),
            "checkpoint:scope:checkpoint-scope%3Athread%3At1%3Aname%3Ar1:name:after");
}

TEST(CheckpointScope, IsTheRootRunScopeOfARunWithARootNode) {
  const auto scope = checkpoints::scope("/work/repo", run_r1(), now);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->thread_id, "t1");
  EXPECT_EQ(scope->run_id, "r1");
  EXPECT_EQ(scope->node_id, "n1");
  EXPECT_FALSE(scope->parent_scope_id);
  EXPECT_EQ(scope->provider_thread_id, "pt1");
  EXPECT_EQ(scope->kind, contract::CheckpointScopeKind::root_run);
  EXPECT_EQ(scope->ordinal_within_parent, 0u);
  EXPECT_TRUE(scope->advances_app_run_count);
  EXPECT_EQ(scope->cwd, "/work/repo");
  EXPECT_EQ(scope->created_at, now);

  // A run without a root node has no scope, and scope returns empty.
  contract::Run rootless = run_r1();
  rootless.root_node_id.reset();
  EXPECT_FALSE(checkpoints::scope("/work/repo", rootless, now));
}

TEST(CheckpointRow, BeforeHasNoFilesAfterNamesItsParent) {
  const auto scope = *checkpoints::scope("/w", run_r1(), now);
  // The before phase has no parent and takes ordinal 0 within the scope.
  const auto first = checkpoints::row(scope, run_r1(), checkpoints::before, "abc123", {}, now);
  EXPECT_EQ(first.id, checkpoints::checkpoint_id(scope.id, checkpoints::before));
  EXPECT_EQ(first.scope_id, scope.id);
  EXPECT_EQ(first.node_id, "n1");
  EXPECT_EQ(first.run_id, "r1");
  EXPECT_FALSE(first.parent_checkpoint_id);
  EXPECT_EQ(first.ordinal_within_scope, 0u);
  EXPECT_EQ(first.app_run_ordinal, 4u);
  EXPECT_EQ(first.ref, "abc123");
  EXPECT_EQ(first.status, contract::CheckpointStatus::ready);
  EXPECT_TRUE(first.files.empty());
  EXPECT_EQ(first.captured_at, now);

  // The second file has no original path and no line counts. The row below keeps the change kind
  // as its snake_case name, turns missing counts into 0 and does not carry the original path.
  const std::vector<model::CommitFile> files = {
      {"src/new.cpp", "src/old.cpp", model::ChangeKind::renamed, 3, 1},
      {"logo.png", std::nullopt, model::ChangeKind::type_changed, std::nullopt, std::nullopt},
  };
  // The parent of the after row is the before row's id, which row derives from the scope rather
  // than taking as an argument.
  const auto second = checkpoints::row(scope, run_r1(), checkpoints::after, "def456", files, now);
  EXPECT_EQ(second.parent_checkpoint_id, first.id);
  EXPECT_EQ(second.ordinal_within_scope, 1u);
  EXPECT_EQ(second.files, (std::vector<contract::CheckpointFileSummary>{{"src/new.cpp", "renamed", 3, 1},
                                                                        {"logo.png", "type_changed", 0, 0}}));
}

// A projection holding the scope of r1 and the checkpoints of the given phases.
contract::ThreadProjection with_checkpoints(std::vector<std::uint32_t> phases) {
  // A manual scope for the same run is listed before the root-run scope, so the lookups below must
  // pick the root-run scope rather than the first scope of the run.
  contract::ThreadProjection p;
  p.thread.id = "t1";
  const contract::Run run = run_r1();
  p.runs.push_back(run);
  contract::CheckpointScope other = *checkpoints::scope("/w", run, now);
  other.id = "manual-scope";
  other.kind = contract::CheckpointScopeKind::manual;
  p.checkpoint_scopes.push_back(other);
  const auto scope = *checkpoints::scope("/w", run, now);
  p.checkpoint_scopes.push_back(scope);
  // Phase 0 is stored with tree "tree-a" and every other phase with "tree-b", which pair's
  // expected Trees below relies on.
  for (std::uint32_t phase : phases)
    p.checkpoints.push_back(checkpoints::row(scope, run, phase, phase == 0 ? "tree-a" : "tree-b", {}, now));
  return p;
}

// No effect when there are no checkpoints, when both already exist, when only the after checkpoint
// exists, or when the asked run has no scope. Only a lone before checkpoint of r1 yields one.
TEST(CheckpointCaptureEffect, OnlyAfterABeforeCheckpointAndOnce) {
  EXPECT_FALSE(checkpoints::capture_effect(with_checkpoints({}), "r1"));
  EXPECT_FALSE(checkpoints::capture_effect(with_checkpoints({0, 1}), "r1"));
  EXPECT_FALSE(checkpoints::capture_effect(with_checkpoints({1}), "r1"));
  EXPECT_FALSE(checkpoints::capture_effect(with_checkpoints({0}), "r2"));

  const auto effect = checkpoints::capture_effect(with_checkpoints({0}), "r1");
  ASSERT_TRUE(effect);
  // The effect id is built from "checkpoint", the request name and the run id, so asking again for
  // the same run gives the same id.
  EXPECT_EQ(effect->id, "effect:checkpoint:checkpoint.capture:r1");
  EXPECT_EQ(effect->thread_id, "t1");
  EXPECT_FALSE(effect->command_id);
  EXPECT_EQ(effect->request,
            (effects::EffectRequest{effects::request::CheckpointCapture{"r1", "checkpoint-scope:thread:t1:name:r1"}}));
}

TEST(CheckpointPair, NeedsBothCheckpointsOfTheRunsScope) {
  // pair returns the before tree first and the after tree second, and is empty unless the run's
  // scope has both.
  EXPECT_EQ(checkpoints::pair(with_checkpoints({0, 1}), "r1"), (checkpoints::Trees{"tree-a", "tree-b"}));
  EXPECT_FALSE(checkpoints::pair(with_checkpoints({0}), "r1"));
  EXPECT_FALSE(checkpoints::pair(with_checkpoints({0, 1}), "r2"));
}

TEST(CheckpointStore, RefusesThreadIdsThatAreNotPlainNames) {
  const std::filesystem::path folder = "/data/agent/checkpoints";
  // A name of letters, digits and hyphens is joined under the folder as one subfolder.
  EXPECT_EQ(checkpoints::store_of(folder, "t-1"), folder / "t-1");
  // Empty, "..", anything with a slash, an underscore or a dot is refused, so no id can name a
  // path outside its own subfolder.
  for (std::string_view id : {"", "..", "../x", "a/b", "t_1", "t.1"})
    EXPECT_FALSE(checkpoints::store_of(folder, id)) << id;
  // 81 characters is over the length limit even though every character is allowed.
  EXPECT_FALSE(checkpoints::store_of(folder, std::string(81, 'a')));
}

}  // namespace

}  // namespace agent_engine_checkpoints_checkpoints_test
