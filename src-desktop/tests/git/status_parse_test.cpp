/*
 * Exercises the pure parsers of git's porcelain v2 status output, which need no repository. parse
 * turns header and entry records into the head state and a list of StatusEntry values, and
 * split_xy maps a two-letter XY code to staged and unstaged kinds. count_changes counts changed
 * paths without building entries. parse_listing reads the same output but keeps raw path bytes and
 * submodule flags. shown_index and find then look a listed entry up by the text the user saw,
 * returning a pointer into the listing's entries. Malformed input must fail with the same error
 * from each reader.
 */
#include <gtest/gtest.h>

#include "git/status.hpp"

namespace git_status_parse_test {

namespace {

using model::ChangeKind;
using namespace std::string_literals;

// Records of git's porcelain v2 status, NUL-terminated.
std::string records(std::initializer_list<std::string> fields) {
  // The path is the last part of its record, so it stays whole even with spaces, because only NUL
  // ends a record.
  std::string out;
  for (const auto& f : fields) out += f + '\0';
  return out;
}

const std::string oid_a(40, 'a');
const std::string oid_b(40, 'b');
// The submodule field, three modes and two hashes that follow the XY code of an ordinary record,
// so the path is the rest of the record.
const std::string ordinary_prefix = "N... 100644 100644 100644 " + oid_a + " " + oid_b + " ";

// An upstream without a branch.ab header reads as gone. "+N -M" gives ahead N and behind M.
// "(initial)" leaves the oid empty, and the parenthesised head placeholders leave the branch empty
// rather than taken as names.
TEST(StatusParseTest, BranchHeaders) {
  struct Case {
    std::string name;
    std::string output;
    model::HeadState head;
  };
  const Case cases[] = {
      {"repository without commits",
       records({"# branch.oid (initial)", "# branch.head main"}),
       {std::nullopt, "main", std::nullopt, false, 0, 0, false}},
      {"detached head",
       records({"# branch.oid " + oid_a, "# branch.head (detached)"}),
       {oid_a, std::nullopt, std::nullopt, false, 0, 0, false}},
      // Git's placeholders for a HEAD naming an invalid ref, or one outside refs/heads.
      {"head naming an invalid ref",
       records({"# branch.oid (initial)", "# branch.head (unknown)"}),
       {std::nullopt, std::nullopt, std::nullopt, false, 0, 0, false}},
      {"head naming a tag",
       records({"# branch.oid (initial)", "# branch.head (null)"}),
       {std::nullopt, std::nullopt, std::nullopt, false, 0, 0, false}},
      {"live upstream with counts",
       records({"# branch.oid " + oid_a, "# branch.head main", "# branch.upstream origin/main", "# branch.ab +3 -12"}),
       {oid_a, "main", "origin/main", false, 3, 12, false}},
      {"upstream deleted on the remote",
       records({"# branch.oid " + oid_a, "# branch.head topic", "# branch.upstream origin/topic"}),
       {oid_a, "topic", "origin/topic", true, 0, 0, false}},
      {"unreadable counts read as zero, unknown and empty headers ignored",
       records({"# branch.oid " + oid_a, "# branch.head main", "# branch.upstream o/m", "# branch.ab +x -4",
                "# stash 2", "# branch.head"}),
       {oid_a, "main", "o/m", false, 0, 4, false}},
      {"a repeated key replaces the earlier value",
       records({"# branch.head one", "# branch.head two"}),
       {std::nullopt, "two", std::nullopt, false, 0, 0, false}},
      {"no headers at all", "", {}},
  };
  // Header-only output must also leave the entry list empty.
  for (const auto& c : cases) {
    auto parsed = git::status::parse(c.output);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(parsed->head, c.head) << c.name;
    EXPECT_TRUE(parsed->entries.empty()) << c.name;
  }
}

// Holds one record of each type. A "2" rename or copy record is followed by its original path as a
// separate record. A "u" record carries four modes and three hashes. A '.' in XY leaves that side
// empty, any unmerged code becomes unmerged on both sides, and the similarity scores R87 and C100
// do not reach the entries.
TEST(StatusParseTest, EntriesOfEveryKindInGitsOrder) {
  const std::string output = records({
      "# branch.oid " + oid_a,
      "# branch.head main",
      "1 M. " + ordinary_prefix + "staged file.txt",
      "1 .D " + ordinary_prefix + "gone.txt",
      "1 .T " + ordinary_prefix + "link",
      "2 RM N... 100644 100644 100644 " + oid_a + " " + oid_b + " R87 new name.txt",
      "old name.txt",
      "2 C. N... 100644 100644 100644 " + oid_a + " " + oid_b + " C100 copy.txt",
      "orig.txt",
      "u AA N... 100644 100644 100644 100644 " + oid_a + " " + oid_b + " " + oid_a + " both added.txt",
      "u UD N... 100644 100644 000000 100644 " + oid_a + " " + oid_b + " " + oid_a + " mixed.txt",
      "1 .M S.M. 160000 160000 160000 " + oid_a + " " + oid_a + " sub",
      "? new dir/deep file.txt",
      "! build/out.o",
  });
  auto parsed = git::status::parse(output);
  ASSERT_TRUE(parsed) << parsed.error().message();
  using E = model::StatusEntry;
  // Field order is path, original path, staged kind and unstaged kind. The expected list follows
  // the records' order in the output.
  const std::vector<E> expected{
      {"staged file.txt", std::nullopt, ChangeKind::modified, std::nullopt},
      {"gone.txt", std::nullopt, std::nullopt, ChangeKind::deleted},
      {"link", std::nullopt, std::nullopt, ChangeKind::type_changed},
      {"new name.txt", "old name.txt", ChangeKind::renamed, ChangeKind::modified},
      {"copy.txt", "orig.txt", ChangeKind::copied, std::nullopt},
      {"both added.txt", std::nullopt, ChangeKind::unmerged, ChangeKind::unmerged},
      {"mixed.txt", std::nullopt, ChangeKind::unmerged, ChangeKind::unmerged},
      {"sub", std::nullopt, std::nullopt, ChangeKind::modified},
      {"new dir/deep file.txt", std::nullopt, std::nullopt, ChangeKind::untracked},
      {"build/out.o", std::nullopt, std::nullopt, ChangeKind::ignored},
  };
  EXPECT_EQ(parsed->entries, expected);
}

TEST(StatusParseTest, MalformedRecordsFail) {
  struct Case {
    std::string output;
    std::string message;
  };
  // A record type is a whole token, so "12" is unknown rather than read as "1". A rename at the
  // end of the output lacks its original path. An embedded newline does not split records and
  // appears escaped in the message.
  const Case cases[] = {
      {records({"garbage"}), "unexpected status record \"garbage\""},
      {records({"x path"}), "unknown status record type \"x\""},
      {records({"12 M. path"}), "unknown status record type \"12\""},
      {records({"1 M. N... 100644"}), "short ordinary record \"M. N... 100644\""},
      {records({"2 R. N... 100644 100644 100644 " + oid_a + " " + oid_b + " R100 new"}),
       "a rename record without its original path"},
      {records({"2 R. N... 100644", "old"}), "short rename record \"R. N... 100644\""},
      {records({"u UU N... 100644 100644"}), "short unmerged record \"UU N... 100644 100644\""},
      {records({"# branch.head main", "bad\nrecord"}), "unexpected status record \"bad\\nrecord\""},
  };
  for (const auto& c : cases) {
    auto parsed = git::status::parse(c.output);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error(), git::GitError::parse(c.message));
  }
}

// X is the staged side and Y the unstaged side. '.', 'X' and '?' give no kind here, and missing
// characters count as none, so "D" and "" are accepted.
TEST(StatusParseTest, SplitXy) {
  using Kinds = std::pair<std::optional<ChangeKind>, std::optional<ChangeKind>>;
  EXPECT_EQ(git::status::split_xy("RM"), Kinds(ChangeKind::renamed, ChangeKind::modified));
  EXPECT_EQ(git::status::split_xy(".A"), Kinds(std::nullopt, ChangeKind::added));
  EXPECT_EQ(git::status::split_xy("X?"), Kinds(std::nullopt, std::nullopt));
  EXPECT_EQ(git::status::split_xy("D"), Kinds(ChangeKind::deleted, std::nullopt));
  EXPECT_EQ(git::status::split_xy(""), Kinds(std::nullopt, std::nullopt));
}

TEST(CountChangesTest, CountsPathsNotRecords) {
  struct Case {
    std::string output;
    std::uint32_t count;
  };
  // Headers and ignored entries are not counted, so the last case counts the two untracked paths
  // and the unmerged one. That unmerged record is short but still counted, because counting does
  // not check a record's fields.
  const Case cases[] = {
      {"", 0},
      {records({"1 .M " + ordinary_prefix + "a"}), 1},
      // the original path of a rename is not a second change, whatever it looks like
      {records({"2 R. N... 100644 100644 100644 " + oid_a + " " + oid_b + " R100 new", "1 looks like a record"}), 1},
      {records({"# branch.oid x", "? a", "? b", "! ignored", "u UU rest"}), 3},
  };
  for (const auto& c : cases) {
    auto counted = git::status::count_changes(c.output);
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(*counted, c.count);
  }
  // An empty record between two NULs fails, as does a record of unknown type.
  EXPECT_EQ(git::status::count_changes(records({"? a", ""})).error(),
            git::GitError::parse("unexpected status record \"\""));
  EXPECT_EQ(git::status::count_changes(records({"x"})).error(), git::GitError::parse("unexpected status record \"x\""));
}

TEST(StatusListingTest, PathsKeepTheirBytesAndSubmodulesAreMarked) {
  // latin holds a byte that is not valid UTF-8. shown is the same name with that byte replaced by
  // the three-byte replacement sequence, which is how parse presents it.
  const std::string latin = "caf\xe9.txt";
  const std::string shown = "caf\xef\xbf\xbd.txt";
  const std::string output = records({
      "# branch.oid (initial)",
      "# branch.head main",
      "1 .M " + ordinary_prefix + latin,
      "1 .M S.C. 160000 160000 160000 " + oid_a + " " + oid_b + " vendor/lib",
      "1 .M SC.U 160000 160000 160000 " + oid_a + " " + oid_a + " vendor/moved",
      "2 R. N... 100644 100644 100644 " + oid_a + " " + oid_a + " R100 new " + latin,
      "old \xff",
      "u UU S.M. 160000 160000 160000 160000 " + oid_a + " " + oid_a + " " + oid_b + " conflicted sub",
      "? caf\xe8.txt",
      "! build/",
  });
  auto listing = git::status::parse_listing(output);
  ASSERT_TRUE(listing) << listing.error().message();
  // An "(initial)" oid leaves head_oid empty.
  EXPECT_FALSE(listing->head_oid);
  using git::status::Listed;
  // The fifth field marks records whose submodule code starts with S. The sixth is set only for
  // vendor/moved, whose code has C in its second place. Unset trailing fields take their default.
  const std::vector<Listed> expected{
      {latin, std::nullopt, std::nullopt, ChangeKind::modified, false},
      {"vendor/lib", std::nullopt, std::nullopt, ChangeKind::modified, true},
      {"vendor/moved", std::nullopt, std::nullopt, ChangeKind::modified, true, true},
      {"new " + latin, "old \xff", ChangeKind::renamed, std::nullopt, false},
      {"conflicted sub", std::nullopt, ChangeKind::unmerged, ChangeKind::unmerged, true},
      {"caf\xe8.txt", std::nullopt, std::nullopt, ChangeKind::untracked, false},
      {"build/", std::nullopt, std::nullopt, ChangeKind::ignored, false},
  };
  EXPECT_EQ(listing->entries, expected);

  // The status shown to the user decodes the same output.
  auto status = git::status::parse(output);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->entries[0].path, shown);
  EXPECT_EQ(status->entries[3].original_path, "old \xef\xbf\xbd");

  // Found by the text the user saw; two entries that show alike are found by neither.
  const auto index = git::status::shown_index(*listing);
  EXPECT_EQ(git::status::find(index, "vendor/lib"), &listing->entries[1]);
  EXPECT_EQ(git::status::find(index, "new " + shown), &listing->entries[3]);
  EXPECT_EQ(git::status::find(index, shown), nullptr);  // caf\xe9.txt and caf\xe8.txt
  EXPECT_EQ(git::status::find(index, latin), nullptr);  // raw bytes never come from the front end
  EXPECT_EQ(git::status::find(index, "missing"), nullptr);

  // The same refusals as the shown status.
  for (const std::string& bad : {records({"1 .M short"}), records({"2 R. N... 1 2 3 a b R100 x"}), records({"z what"})})
    EXPECT_EQ(git::status::parse_listing(bad).error(), git::status::parse(bad).error());
}

}  // namespace

}  // namespace git_status_parse_test
