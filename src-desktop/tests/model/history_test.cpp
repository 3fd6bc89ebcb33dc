/*
 * Pins the exact JSON text that model::to_json produces for the history and repository answer
 * records. It also checks that to_json_value builds a boost::json tree with the same keys. Every
 * expectation compares whole strings, so key order, null for absent optionals and exact integer
 * digits are all part of what is tested.
 */
#include "model/history.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "model/forge.hpp"

namespace model_history_test {

namespace {

// A default-built record still writes every key, while an empty std::optional at the top level
// becomes the bare text null rather than an empty object.
TEST(HistoryJson, AbsentValuesAreWrittenAsNullInDeclaredKeyOrder) {
  EXPECT_EQ(model::to_json(model::CommitPage{}), R"({"commits":[],"hasMore":false})");
  EXPECT_EQ(model::to_json(model::FileContents{std::nullopt, "new\n", false, false}),
            R"({"old":null,"new":"new\n","binary":false,"truncated":false})");
  EXPECT_EQ(model::to_json(std::optional<model::ConflictPreview>()), "null");
  EXPECT_EQ(model::to_json(std::optional<model::ConflictPreview>(model::ConflictPreview{{"a", "b"}, true})),
            R"({"files":["a","b"],"truncated":true})");

  // Only the author error and snapshot are set, and everything else keeps its default, including
  // the nested head status. The expected text therefore shows the default form of each nested
  // record, with nulls and zeros.
  model::CommitContext context;
  context.author_error = "no identity";
  context.snapshot = "9f";
  EXPECT_EQ(model::to_json(context),
            R"({"status":{"head":{"oid":null,"branch":null,"upstream":null,"upstreamGone":false,"ahead":0,"behind":0,)"
            R"("unpublished":false},"entries":[]},"stagedStats":[],"unstagedStats":[],"author":null,)"
            R"("authorError":"no identity","committerError":null,"lastCommit":null,"snapshot":"9f",)"
            R"("operationInProgress":false})");
}

TEST(HistoryJson, CompositeAnswers) {
  model::CommitDetail detail;
  detail.commit.oid = "abcd";
  detail.commit.parents = {"ef01"};
  detail.body = "";
  // The brace list fills path, original path, kind, additions and deletions in that order, as the
  // expected text shows; renamed is written as its lowercase word.
  detail.files = {{"new", "old", model::ChangeKind::renamed, 1, 0}};
  EXPECT_EQ(model::to_json(detail),
            R"({"commit":{"oid":"abcd","parents":["ef01"],"authorName":"","authorEmail":"","authorTime":0,)"
            R"("committerName":"","committerEmail":"","commitTime":0,"refs":[],"subject":""},"body":"",)"
            R"("files":[{"path":"new","originalPath":"old","kind":"renamed","additions":1,"deletions":0}]})");

  EXPECT_EQ(
      model::to_json(model::BaseChanges{"main", "abcd", {{"u.txt", std::nullopt, model::ChangeKind::untracked}}, true}),
      R"({"branch":"main","base":"abcd","entries":[{"path":"u.txt","originalPath":null,"kind":"untracked"}],)"
      R"("truncated":true})");
  // 18446744073709551615 is the largest std::uint64_t, and the expected digits show that additions
  // are written exactly rather than rounded through a double.
  EXPECT_EQ(model::to_json(model::TargetDiffStat{"main", 18446744073709551615ull, 2, 3, false}),
            R"({"base":"main","additions":18446744073709551615,"deletions":2,"files":3,"truncated":false})");
  EXPECT_EQ(model::to_json(model::WorkingFileTree{{"a", "b/c"}, false}), R"({"paths":["a","b/c"],"truncated":false})");
  EXPECT_EQ(model::to_json(std::vector<model::AuthorAvatar>{{"a@x", "ann", "https://x/a.png"}}),
            R"([{"email":"a@x","login":"ann","url":"https://x/a.png"}])");
  EXPECT_EQ(model::to_json(model::CommitText{"Subject", "Body"}), R"({"subject":"Subject","body":"Body"})");
  // The empty braces give a default head, which is written out in full with nulls instead of being
  // left out.
  EXPECT_EQ(model::to_json(model::RepositoryInfo{"/w/r", "/w/r", "/w/r/.git", "r", {}}),
            R"({"path":"/w/r","mainPath":"/w/r","commonPath":"/w/r/.git","name":"r","head":{"oid":null,"branch":null,)"
            R"("upstream":null,"upstreamGone":false,"ahead":0,"behind":0,"unpublished":false}})");
  EXPECT_EQ(model::to_json(model::ForgeFileTree{"abcd", {"a.txt"}, true}),
            R"({"headOid":"abcd","paths":["a.txt"],"truncated":true})");
}

TEST(HistoryJson, ValueTreesCarryTheSameKeys) {
  // Here old is set and new is absent, the reverse of the first test, so the tree must keep new as
  // a null key rather than drop it.
  const boost::json::value value = model::to_json_value(model::FileContents{"a", std::nullopt, false, true});
  EXPECT_TRUE(value.as_object().at("new").is_null());
  EXPECT_EQ(value.as_object().at("old").as_string(), "a");
  EXPECT_TRUE(model::to_json_value(std::optional<model::ConflictPreview>()).is_null());
}

}  // namespace

}  // namespace model_history_test
