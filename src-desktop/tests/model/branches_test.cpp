// The JSON forms of the branch, stash, discard, reset and worktree records.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "model/branches.hpp"

namespace model_branches_test {

namespace {

// The two-field target leaves remote, worktree path, removeWorktree, mergedInto and force at their
// defaults, yet the writer still emits removeWorktree when it is false.
TEST(BranchDeleteTarget, MinimalTargetReadsWithDefaultsAndWritesThreeKeys) {
  auto target = model::read_branch_delete_target(R"({"name":"topic","oid":"abcd"})");
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(*target, (model::BranchDeleteTarget{"topic", "abcd"}));
  EXPECT_EQ(model::to_json(*target), R"({"name":"topic","oid":"abcd","removeWorktree":false})");
}

TEST(BranchDeleteTarget, ForceIsWrittenOnlyWhenSetAndOptionalsOnlyWhenPresent) {
  // Fields in order: name, oid, remote, worktree path, removeWorktree, mergedInto and force;
  // mergedInto lacks its remote fingerprint, so that key is left out of the nested object.
  model::BranchDeleteTarget target{"origin/x", "abcd", "origin", "/w", true,
                                   model::MergedBranchBase{"refs/heads/main", "ef01", std::nullopt}, true};
  const std::string text = model::to_json(target);
  EXPECT_EQ(text,
            R"({"name":"origin/x","oid":"abcd","remote":"origin","worktreePath":"/w","removeWorktree":true,)"
            R"("mergedInto":{"fullRef":"refs/heads/main","oid":"ef01"},"force":true})");
  // Reading the written text back gives an equal target.
  EXPECT_EQ(model::read_branch_delete_target(text), target);
  target.force = false;
  // With force false the key disappears instead of being written as false.
  EXPECT_EQ(model::to_json(target).find("force"), std::string::npos);

  // Absent or null optionals read as absent; unknown keys are ignored.
  auto nulls = model::read_branch_delete_target(
      R"({"name":"x","oid":"abcd","remote":null,"mergedInto":null,"extra":[1,2],"force":false})");
  // "force":false reads the same as an absent force, and "extra" is skipped.
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, (model::BranchDeleteTarget{"x", "abcd"}));
  // "removeWorktree" has a default but is no optional: null is refused.
  EXPECT_FALSE(model::read_branch_delete_target(R"({"name":"x","oid":"abcd","removeWorktree":null})"));
  // A missing required key fails, with the key's name in the message.
  auto missing = model::read_branch_delete_target(R"({"oid":"abcd"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("name"), std::string::npos) << missing.error().message;
}

TEST(BranchDeleteTarget, ArgumentArraysReadFromValues) {
  // Command arguments arrive as parsed boost::json values, so the _value reader takes a value
  // rather than text.
  boost::json::value targets = boost::json::array{boost::json::object{{"name", "a"}, {"oid", "abcd"}},
                                                  boost::json::object{{"name", "b"}, {"oid", "ef01"}, {"force", true}}};
  auto read = model::read_branch_delete_targets_value(targets);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  // force defaults per element; only the second target sets it.
  EXPECT_TRUE((*read)[1].force);
}

TEST(MergedBranchesPreview, AbsentBaseIsNullAndFingerprintLeftOut) {
  model::MergedBranchesPreview preview;
  preview.unavailable_remotes = {"upstream"};
  // An absent base is written as null, unlike the delete target's optionals, which are left out.
  EXPECT_EQ(model::to_json(preview), R"({"base":null,"candidates":[],"unavailableRemotes":["upstream"]})");
  preview.base = model::MergedBranchBase{"refs/remotes/origin/main", "abcd", "f00d"};
  EXPECT_EQ(model::to_json(preview),
            R"({"base":{"fullRef":"refs/remotes/origin/main","oid":"abcd","remoteFingerprint":"f00d"},)"
            R"("candidates":[],"unavailableRemotes":["upstream"]})");
  // remoteFingerprint may be absent when reading, and a top level that is not an object is
  // refused.
  auto base = model::read_merged_branch_base(R"({"fullRef":"refs/heads/main","oid":"abcd"})");
  ASSERT_TRUE(base);
  EXPECT_FALSE(base->remote_fingerprint);
  auto not_object = model::read_merged_branch_base("[]");
  EXPECT_FALSE(not_object);
}

TEST(BranchDeleteRecords, PreviewsAndResults) {
  // Each preview holds a name, an optional remote, an optional blocking reason and the losses that
  // would need force.
  std::vector<model::BranchDeletePreview> previews{
      {"topic", std::nullopt, std::nullopt, {model::ForceLoss::unmerged_commits, model::ForceLoss::worktree_files}},
      {"origin/x", "origin", "This remote no longer exists.", {}}};
  // An absent remote leaves no key while an absent blocked reason is null; ForceLoss values are
  // written as camelCase words.
  EXPECT_EQ(model::to_json(previews),
            R"([{"name":"topic","blocked":null,"needsForce":["unmergedCommits","worktreeFiles"]},)"
            R"({"name":"origin/x","remote":"origin","blocked":"This remote no longer exists.","needsForce":[]}])");
  // Of the three absent fields, error and warning are written as null and the third leaves no key.
  std::vector<model::BranchDeleteResult> results{{"topic", std::nullopt, true, std::nullopt, std::nullopt, "/w"}};
  EXPECT_EQ(model::to_json(results),
            R"([{"name":"topic","deleted":true,"error":null,"warning":null,"removedWorktreePath":"/w"}])");
}

TEST(BranchList, FullListingForm) {
  // The listing fills every top-level key; absent worktree branch, worktree changes and stash
  // untracked oid come out as null, and commitTime -5 shows that negative times are kept.
  model::BranchList list;
  list.default_branch = "main";
  list.branches.push_back({"main", "abcd", "origin/main", false, 1, 2, true, -5, "subject", true, "/repo"});
  list.remotes.push_back({"origin", "main", "abcd", 7, "s", false});
  list.worktrees.push_back({"/repo", "abcd", std::nullopt, true, false, false, std::nullopt});
  list.stashes.push_back({0, "s1", "b1", std::nullopt, 9, "WIP"});
  EXPECT_EQ(model::to_json(list),
            R"({"defaultBranch":"main","branches":[{"name":"main","oid":"abcd","upstream":"origin/main",)"
            R"("upstreamGone":false,"ahead":1,"behind":2,"isHead":true,"commitTime":-5,"subject":"subject",)"
            R"("merged":true,"worktree":"/repo"}],"remotes":[{"remote":"origin","name":"main","oid":"abcd",)"
            R"("commitTime":7,"subject":"s","merged":false}],"worktrees":[{"path":"/repo","oid":"abcd",)"
            R"("branch":null,"isMain":true,"locked":false,"prunable":false,"changes":null}],)"
            R"("stashes":[{"index":0,"oid":"s1","baseOid":"b1","untrackedOid":null,"time":9,"message":"WIP"}]})");
}

TEST(StashInput, EveryFlagIsRequired) {
  // message may be absent or null, but each of the three flags must be present.
  auto input = model::read_stash_input(R"({"includeUntracked":true,"keepIndex":false,"stagedOnly":false})");
  ASSERT_TRUE(input);
  EXPECT_FALSE(input->message);
  auto missing = model::read_stash_input(R"({"message":"m","includeUntracked":true,"stagedOnly":false})");
  ASSERT_FALSE(missing);
  // The error names the missing flag.
  EXPECT_NE(missing.error().message.find("keepIndex"), std::string::npos) << missing.error().message;
  EXPECT_TRUE(model::read_stash_input(R"({"message":null,"includeUntracked":true,"keepIndex":true,"stagedOnly":true})"));
}

TEST(Discard, ResultUndoAndUndone) {
  // An absent undo is null; DiscardUndo's first field is written under "store".
  EXPECT_EQ(model::to_json(model::DiscardResult{{"a", "b"}, std::nullopt}), R"({"paths":["a","b"],"undo":null})");
  EXPECT_EQ(model::to_json(model::DiscardResult{{}, model::DiscardUndo{"id", "tree"}}),
            R"({"paths":[],"undo":{"store":"id","tree":"tree"}})");
  // Key order in the input does not matter.
  EXPECT_EQ(model::read_discard_undo(R"({"tree":"t","store":"s"})"), (model::DiscardUndo{"s", "t"}));
  // Without "tree" the undo is refused.
  EXPECT_FALSE(model::read_discard_undo(R"({"store":"s"})"));
  EXPECT_EQ(model::to_json(model::DiscardUndone{2, 1}), R"({"restored":2,"kept":1})");
}

TEST(Reset, ModeWordsAndPreview) {
  // Reset modes are read from a JSON string and matched case-sensitively; the refusal lists all
  // three accepted words.
  EXPECT_EQ(model::read_reset_mode(R"("hard")"), model::ResetMode::hard);
  auto capitalised = model::read_reset_mode(R"("Hard")");
  ASSERT_FALSE(capitalised);
  for (const char* word : {"soft", "mixed", "hard"})
    EXPECT_NE(capitalised.error().message.find(word), std::string::npos) << capitalised.error().message;
  EXPECT_EQ(model::to_json(model::ResetMode::mixed), R"("mixed")");
  EXPECT_EQ(model::to_json(model::ResetPreview{3, 0}), R"({"leaving":3,"gaining":0})");
}

TEST(Worktrees, RemovalPreviewAcceptanceAndCreationInput) {
  EXPECT_EQ(model::to_json(model::WorktreeRemovalPreview{std::nullopt, "topic", 2, {"build/"}, true, false}),
            R"({"blocked":null,"branch":"topic","changes":2,"ignored":["build/"],"ignoredMore":true,"missing":false})");
  // Both discard flags are required.
  EXPECT_FALSE(model::read_worktree_removal(R"({"discardChanges":true})"));
  EXPECT_EQ(model::read_worktree_removal(R"({"discardChanges":true,"discardIgnored":false})"),
            (model::WorktreeRemoval{true, false}));

  // requestNumber may be a non-negative integer or null; a negative, a fraction and a string are
  // all refused.
  auto input = model::read_create_worktree_input(
      R"({"parent":"/p","name":"n","branch":"b","base":"main","newBranch":true,"requestNumber":42})");
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_EQ(input->request_number, 42u);
  auto without = model::read_create_worktree_input(R"({"parent":"/p","name":"n","branch":"b","base":"main","newBranch":false,"requestNumber":null})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->request_number);
  for (const char* bad : {"-1", "1.5", "\"7\""}) {
    const std::string text =
        std::string(R"({"parent":"/p","name":"n","branch":"b","base":"main","newBranch":true,"requestNumber":)") + bad + "}";
    EXPECT_FALSE(model::read_create_worktree_input(text)) << bad;
  }
}

}  // namespace

}  // namespace model_branches_test
