/*
 * Checks the JSON codec for repository records in both directions. The to_json writers turn
 * status, commit, file, message and diff records into compact strings, which are compared whole
 * against golden texts, so key order and null handling are fixed here. The read_* functions take
 * an already parsed boost::json value and return a std::expected. The tests check which shapes
 * they accept, which extra keys they tolerate, and which missing or mistyped field names appear in
 * the error text. Each test builds its own values and shares no state with the others.
 */
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model/repository.hpp"

namespace model_repository_test {

namespace {

using model::ChangeKind;

// Readers take a parsed value rather than text, so this lets them be fed literals;
// boost::json::parse throws on malformed text, so every literal passed here must be valid JSON.
boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

// Optional head fields are written as null rather than left out, so a default-constructed status
// still writes every head key, with zero counts and false flags.
TEST(RepositoryJsonTest, StatusWritesEveryKeyWithNulls) {
  model::WorkingCopyStatus status;
  status.head.oid = "abc123";
  status.head.upstream = "origin/topic";
  status.head.upstream_gone = true;
  // Entries are given as path, original path, staged kind, unstaged kind; the three cover a null
  // staged side, a rename carrying its original path, and a conflict that is unmerged on both
  // sides.
  status.entries.push_back({"new.txt", std::nullopt, std::nullopt, ChangeKind::untracked});
  status.entries.push_back({"b.txt", "a.txt", ChangeKind::renamed, ChangeKind::type_changed});
  status.entries.push_back({"c.txt", std::nullopt, ChangeKind::unmerged, ChangeKind::unmerged});
  // The head keys must come out as oid, branch, upstream, upstreamGone, ahead, behind,
  // unpublished; any reordering in the writer fails this string comparison.
  EXPECT_EQ(model::to_json(status),
            R"({"head":{"oid":"abc123","branch":null,"upstream":"origin/topic","upstreamGone":true,"ahead":0,)"
            R"("behind":0,"unpublished":false},"entries":[)"
            R"({"path":"new.txt","originalPath":null,"staged":null,"unstaged":"untracked"},)"
            R"({"path":"b.txt","originalPath":"a.txt","staged":"renamed","unstaged":"type_changed"},)"
            R"({"path":"c.txt","originalPath":null,"staged":"unmerged","unstaged":"unmerged"}]})");
  EXPECT_EQ(model::to_json(model::WorkingCopyStatus{}),
            R"({"head":{"oid":null,"branch":null,"upstream":null,"upstreamGone":false,"ahead":0,"behind":0,)"
            R"("unpublished":false},"entries":[]})");
}

TEST(RepositoryJsonTest, CommitsFilesAndCounts) {
  // Aggregate order is oid, parents, author name, email, time, committer name, email, time, refs,
  // subject; the negative author time of -5 checks that signed times are written unchanged.
  model::Commit root{"abc", {}, "A", "a@x", -5, "C", "c@x", 1700000000, {}, "first"};
  EXPECT_EQ(model::to_json(root),
            R"({"oid":"abc","parents":[],"authorName":"A","authorEmail":"a@x","authorTime":-5,)"
            R"("committerName":"C","committerEmail":"c@x","commitTime":1700000000,"refs":[],"subject":"first"})");
  // Null additions and deletions mean the file has no line counts, while the kind word is still
  // written.
  EXPECT_EQ(model::to_json(model::CommitFile{"bin.dat", std::nullopt, ChangeKind::added, std::nullopt, std::nullopt}),
            R"({"path":"bin.dat","originalPath":null,"kind":"added","additions":null,"deletions":null})");
  // 64-bit counts are written exactly.
  EXPECT_EQ(model::to_json(model::CommitFileStat{5000000000ULL, 0, "big.txt"}),
            R"({"path":"big.txt","additions":5000000000,"deletions":0})");
  // An empty body is written as an empty string, not as null.
  EXPECT_EQ(model::to_json(model::CommitMessage{"s", "", {"N", "e"}}),
            R"({"subject":"s","body":"","author":{"name":"N","email":"e"}})");
  EXPECT_EQ(model::to_json(model::FileDiff{"diff", true}), R"({"patch":"diff","binary":true})");
}

// Working-file errors are written in camel case ("tooLarge") while change kinds keep their
// underscore ("type_changed"), so each enum has its own word table.
TEST(RepositoryJsonTest, WorkingFileErrorsAndSidesAreBareStrings) {
  EXPECT_EQ(model::to_json(model::WorkingFileError::too_large), R"("tooLarge")");
  EXPECT_EQ(model::to_json(model::WorkingFileError::io), R"("io")");
  EXPECT_EQ(model::to_json(model::DiffSide::right), R"("right")");
  EXPECT_EQ(model::change_kind_word(ChangeKind::type_changed), "type_changed");
  EXPECT_EQ(model::read_diff_side(parse(R"("left")")).value(), model::DiffSide::left);
  // An unknown side is refused, and the message names the rejected word and both accepted ones.
  EXPECT_EQ(model::read_diff_side(parse(R"("up")")).error().message,
            "unknown variant `up`, expected `left` or `right`");
}

// Every field except author is required and type-checked; author may be absent or an explicit
// null, and both read as no author.
TEST(RepositoryJsonTest, CommitInputReading) {
  auto full = model::read_commit_input(parse(
      R"({"subject":"s","body":"b","amend":false,"signOff":true,"snapshot":"x","author":{"name":"N","email":"e"}})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->author, (model::GitIdentity{"N", "e"}));
  EXPECT_TRUE(full->sign_off);

  auto no_author =
      model::read_commit_input(parse(R"({"subject":"s","body":"","amend":true,"signOff":false,"snapshot":"x"})"));
  ASSERT_TRUE(no_author);
  EXPECT_EQ(no_author->author, std::nullopt);
  EXPECT_TRUE(model::read_commit_input(
                  parse(R"({"subject":"s","body":"","amend":true,"signOff":false,"snapshot":"x","author":null})"))
                  .has_value());

  // With signOff left out, the error names that exact field.
  auto missing = model::read_commit_input(parse(R"({"subject":"s","body":"","amend":true,"snapshot":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `signOff`"), std::string::npos);
  auto wrong =
      model::read_commit_input(parse(R"({"subject":"s","body":"","amend":"yes","signOff":false,"snapshot":"x"})"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("invalid type"), std::string::npos) << wrong.error().message;
  // A git identity needs an email as well as a name.
  EXPECT_FALSE(model::read_git_identity(parse(R"({"name":"N"})")).has_value());
}

TEST(RepositoryJsonTest, DiffTargetReading) {
  struct Case {
    std::string json;
    std::optional<model::DiffTarget> target;
    std::string error;  // a part of the message
  };
  // The kind tag may sit anywhere in the object, and parent and base default to none. Keys the
  // chosen variant does not use, like oid on staged, are ignored. The tag is case-sensitive, and a
  // value that is not an object is refused with a message naming the internally tagged enum.
  const Case cases[] = {
      {R"({"kind":"commit","oid":"abc","path":"a.txt"})", model::DiffTargetCommit{"abc", std::nullopt, "a.txt"}, ""},
      {R"({"oid":"abc","parent":null,"path":"a.txt","kind":"commit"})",
       model::DiffTargetCommit{"abc", std::nullopt, "a.txt"}, ""},
      {R"({"kind":"commit","oid":"abc","parent":"def","path":"a.txt"})", model::DiffTargetCommit{"abc", "def", "a.txt"},
       ""},
      {R"({"kind":"staged","path":"a.txt","oid":"ignored"})", model::DiffTargetStaged{"a.txt"}, ""},
      {R"({"kind":"unstaged","path":"a.txt"})", model::DiffTargetUnstaged{"a.txt"}, ""},
      {R"({"kind":"untracked","path":"a.txt"})", model::DiffTargetUntracked{"a.txt"}, ""},
      {R"({"kind":"base","path":"a.txt"})", model::DiffTargetBase{"a.txt", std::nullopt}, ""},
      {R"({"kind":"base","path":"a.txt","base":"main"})", model::DiffTargetBase{"a.txt", "main"}, ""},
      {R"({"kind":"Commit","oid":"abc","path":"a.txt"})", std::nullopt,
       "unknown variant `Commit`, expected one of `commit`, `staged`, `unstaged`, `untracked`, `base`"},
      {R"({"path":"a.txt"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"staged"})", std::nullopt, "missing field `path`"},
      {R"({"kind":"commit","path":"a.txt"})", std::nullopt, "missing field `oid`"},
      {R"("staged")", std::nullopt, "internally tagged enum DiffTarget"},
  };
  // An empty expected target marks a case that must fail, with c.error as a substring of the
  // message.
  for (const auto& c : cases) {
    auto read = model::read_diff_target(parse(c.json));
    if (c.target) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().message;
      // The comparison goes through DiffTarget's operator==, so it checks the chosen variant
      // alternative as well as its fields.
      EXPECT_TRUE(*read == *c.target) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
  }
}

TEST(RepositoryJsonTest, WorkingFileRoundTrip) {
  // The content holds the UTF-8 bytes for "é", which checks that non-ASCII text survives a write
  // followed by a read.
  const model::WorkingFile file{"src/a.txt", "caf\xC3\xA9\n", "rev-1"};
  auto back = model::read_working_file(parse(model::to_json(file)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, file);
  // Unknown keys such as "other" are ignored when reading a working file.
  auto extra = model::read_working_file(parse(R"({"path":"p","content":"c","revision":"r","other":1})"));
  EXPECT_TRUE(extra);
  // Leaving out revision is an error that names the field.
  auto missing = model::read_working_file(parse(R"({"path":"p","content":"c"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `revision`"), std::string::npos);
}

}  // namespace

}  // namespace model_repository_test
