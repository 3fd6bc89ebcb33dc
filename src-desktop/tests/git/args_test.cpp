/*
 * Tests the git argument checks: branch names, object ids, three path checks and the parser of
 * git's NUL-separated ignore listing. Each table pairs an input with whether the check accepts it.
 * Separate tests pin the exact refusal messages and error kinds.
 */
#include <gtest/gtest.h>

#include "git/args.hpp"

namespace git_args_test {

namespace {

using git::GitError;

// Names are refused when empty, when they start with a dash, or when they hold any white space or
// control character, including non-ASCII ones. They are also refused when they are not UTF-8, or
// when they are exactly "HEAD". Lower-case and longer names containing HEAD pass.
TEST(CheckNameTest, RefusesWhatGitCouldTakeForAnOptionOrSplit) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"main", true},
      {"feature/login-form", true},
      {"f\xC3\xBCr-\xC3\xA4nderung", true},  // non-ASCII letters
      {"v1.2.3", true},
      {"", false},
      {"-d", false},
      {"--upload-pack=evil", false},
      {"a b", false},
      {"a\tb", false},
      {"a\xC2\xA0" "b", false},      // non-breaking space
      {"a\xE3\x80\x80" "b", false},  // ideographic space
      {"a\x7F", false},
      {"a\xC2\x85" "b", false},      // next line: white space and control
      {"a\xC2\x9B" "b", false},      // C1 control
      {"bad\xFF", false},            // not UTF-8
      {"HEAD", false},               // git reads the current commit, never a branch of this name
      {"head", true},
      {"HEADS", true},
      {"feature/HEAD", true},
  };
  for (const auto& c : cases) EXPECT_EQ(git::args::check_name(c.name).has_value(), c.ok) << c.name;
}

TEST(CheckNameTest, RefusesWhatGitWouldReadAsAnotherRevisionOrNoReference) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Any "@{" sequence and a bare "@" are refused, while "@" elsewhere passes. Also refused: "..",
  // ":", "~", "^", glob characters, backslashes, leading, trailing or doubled slashes, components
  // starting with a dot, a trailing dot, and components ending in ".lock".
  const Case cases[] = {
      // Expanded where a branch is taken: the previous branch, HEAD, reflog and upstream suffixes.
      {"@{-1}", false},
      {"@", false},
      {"HEAD@{1}", false},
      {"main@{upstream}", false},
      {"feature@{u}", false},
      {"@{yesterday}", false},
      // Not a reference name at all, or a range, a refspec or a revision expression.
      {"a..b", false},
      {"feature:main", false},
      {"main~1", false},
      {"main^", false},
      {"a?b", false},
      {"a*", false},
      {"a[b", false},
      {"a\\b", false},
      {"/main", false},
      {"main/", false},
      {"a//b", false},
      {".hidden", false},
      {"feature/.x", false},
      {"main.", false},
      {"main.lock", false},
      {"feature/x.lock/y", false},
      // Names git keeps as they are.
      {"@x", true},
      {"a@b", true},
      {"me@{", false},
      {"release/1.2", true},
      {"a.b.c", true},
      {"x.locked", true},
      {"+main", true},
  };
  for (const auto& c : cases) {
    auto checked = git::args::check_name(c.name);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name;
    // Every refusal in this table uses the same text: the quoted name followed by " is not a valid
    // name.".
    if (!c.ok && !checked) {
      EXPECT_EQ(checked.error().message(), git::quoted(c.name) + " is not a valid name.");
    }
  }
}

TEST(CheckNameTest, QuotesTheNameWithEscapes) {
  auto refused = git::args::check_name("evil\nname");
  ASSERT_FALSE(refused);
  // git::quoted wraps the name in double quotes and writes the newline as the two characters \n,
  // keeping the message on one line.
  EXPECT_EQ(refused.error(), GitError::failed("\"evil\\nname\" is not a valid name."));
  EXPECT_EQ(refused.error().message(), "\"evil\\nname\" is not a valid name.");
}

TEST(CheckNameTest, RefusesHeadInTheSameWords) {
  auto refused = git::args::check_name("HEAD");
  ASSERT_FALSE(refused);
  // HEAD is refused with the same failed kind and wording as malformed names.
  EXPECT_EQ(refused.error(), GitError::failed("\"HEAD\" is not a valid name."));
}

// Ids must be 4 to 64 hex digits in either letter case, with no sign. A refusal has kind Parse and
// the "Could not read the git output" prefix, unlike check_name's plain failure.
TEST(CheckOidTest, FourToSixtyFourHexDigits) {
  struct Case {
    std::string oid;
    bool ok;
  };
  const Case cases[] = {
      {"abc", false},
      {"abcd", true},
      {std::string(40, 'a'), true},
      {std::string(64, 'F'), true},
      {std::string(65, 'a'), false},
      {"ABCDEF0123", true},
      {"abcg", false},
      {"-abc", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(git::args::check_oid(c.oid).has_value(), c.ok) << c.oid;
  auto refused = git::args::check_oid("HEAD");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), GitError::Kind::Parse);
  EXPECT_EQ(refused.error().message(), "Could not read the git output: not a commit hash: \"HEAD\"");
}

// The worktree checks accept doubled slashes, a trailing slash and "." components, which the
// source check refuses. All three refuse a leading "./", a lone ".", any ".." component, absolute
// and empty paths, and an embedded NUL. ".hidden" and "..." are ordinary names.
TEST(CheckPathTest, WorktreePathsAndSourceTreePathsDiffer) {
  struct Case {
    std::string path;
    bool worktree_ok;  // diff::check_path and commit::check_path
    bool source_ok;    // source::check_path
  };
  const Case cases[] = {
      {"src/main.cpp", true, true},
      {"file with spaces.txt", true, true},
      {"src//main.cpp", true, false},
      {"src/", true, false},
      {"src/./main.cpp", true, false},
      {"src/.", true, false},
      {"./src/main.cpp", false, false},
      {".", false, false},
      {"../outside", false, false},
      {"src/../../outside", false, false},
      {"a/..", false, false},
      {"/etc/passwd", false, false},
      {"", false, false},
      {std::string("a\0b", 3), false, false},
      {".hidden", true, true},
      {"...", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git::diff::check_path(c.path).has_value(), c.worktree_ok) << c.path;
    EXPECT_EQ(git::commit::check_path(c.path).has_value(), c.worktree_ok) << c.path;
    EXPECT_EQ(git::source::check_path(c.path).has_value(), c.source_ok) << c.path;
  }
}

TEST(CheckPathTest, MessagesOfEachCheck) {
  EXPECT_EQ(git::diff::check_path("../x").error().message(), "\"../x\" is not a path in the repository.");
  // Each check words its refusal differently; only the source check uses the git-output prefix.
  EXPECT_EQ(git::commit::check_path("../x").error().message(), "Select a file in this repository.");
  EXPECT_EQ(git::source::check_path("a//b").error().message(),
            "Could not read the git output: The file path is not valid.");
}

TEST(IgnoredTest, NulSeparatedPathsFormTheSet) {
  EXPECT_TRUE(git::ignore::ignored("").empty());
  // The explicit length of 22 keeps the embedded NULs: 7 bytes for "build/", 8 for "a b.log" and 7
  // again, each count including its NUL. The repeated "build/" collapses in the set, and the
  // trailing NUL adds no empty entry.
  const std::string output("build/\0a b.log\0build/\0", 22);
  EXPECT_EQ(git::ignore::ignored(output), (std::set<std::string>{"build/", "a b.log"}));
}

}  // namespace

}  // namespace git_args_test
