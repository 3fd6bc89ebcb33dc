/*
 * Checks the git layer's error and text helpers. It pins the fixed message of each GitError
 * constructor, how quoted and quoted_char escape characters a message could not show, how text
 * trims only the end and replaces invalid UTF-8, and how nul_fields splits NUL-separated output.
 * It then starts real processes in a vanished folder, in a regular file and with a program that
 * does not exist, and checks that spawn_failure maps each start error to folder_missing,
 * git_missing or an Io error. The last tests pin the text of exit statuses and which version
 * strings enable no-lazy-fetch.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "git/command.hpp"
#include "git/error.hpp"
#include "repo_fixture.hpp"

namespace git_error_test {

namespace {

using git::GitError;

TEST(GitErrorTest, DisplayTexts) {
  EXPECT_EQ(GitError::git_missing().message(),
            "Git is not installed. Install git from your distribution's packages.");
  EXPECT_EQ(GitError::folder_missing().message(), "This folder no longer exists.");
  EXPECT_EQ(GitError::failed("Pick a branch first.").message(), "Pick a branch first.");
  // parse prefixes its detail with a fixed lead-in, while failed passes its text through
  // unchanged.
  EXPECT_EQ(GitError::parse("bad record").message(), "Could not read the git output: bad record");
  // io_errno adds no prefix: the message is the description of the errno code alone.
  EXPECT_EQ(GitError::io_errno(EACCES).message(), "Permission denied");
}

TEST(QuotedTest, EscapesWhatAMessageCannotShow) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"main", "\"main\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"it's", "\"it's\""},                                  // single quote left alone
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                    // letters stay raw
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"e\xCC\x81", "\"e\\u{301}\""},                        // combining acute accent
      {"no\xC2\xA0" "break", "\"no\\u{a0}break\""},          // non-breaking space
      {"zero\xE2\x80\x8Bwidth", "\"zero\\u{200b}width\""},  // format character
      {"\xEE\x80\x80", "\"\\u{e000}\""},                     // private use
      {"\x1B[31m", "\"\\u{1b}[31m\""},                       // escape sequence cannot reach a terminal
      {"\xE2\x80\xA8", "\"\\u{2028}\""},                     // line separator
      {"a b", "\"a b\""},                                    // plain space stays
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},                    // invalid UTF-8 shown as U+FFFD
  };
  // Streaming the expected text after a failure shows which row of the table broke.
  for (const auto& c : cases) EXPECT_EQ(git::quoted(c.input), c.expected) << c.expected;
}

// quoted_char wraps one code point in single quotes, so the single quote is escaped here while the
// double quote stays raw, the reverse of quoted.
TEST(QuotedTest, SingleCharacterUsesSingleQuotes) {
  EXPECT_EQ(git::quoted_char(U'\''), "'\\''");
  EXPECT_EQ(git::quoted_char(U'"'), "'\"'");
  EXPECT_EQ(git::quoted_char(U'\n'), "'\\n'");
  EXPECT_EQ(git::quoted_char(U'x'), "'x'");
  EXPECT_EQ(git::quoted_char(U'\u0301'), "'\\u{301}'");
}

TEST(TextTest, TrimsTheEndOnlyAndReplacesInvalidBytes) {
  EXPECT_EQ(git::text("  main\n"), "  main");
  // Carriage return, newline, tab, space and the ideographic space all count as trailing white
  // space, leaving just "x".
  EXPECT_EQ(git::text("x\r\n\t \xE3\x80\x80"), "x");  // ideographic space is white space too
  EXPECT_EQ(git::text("a\xFF" "b\n"), "a\xEF\xBF\xBD" "b");
  // A lone lead byte cut off at the end still becomes one U+FFFD rather than being dropped.
  EXPECT_EQ(git::text("\xC3"), "\xEF\xBF\xBD");  // a cut sequence at the end
  EXPECT_EQ(git::text(""), "");
  // trimmed_text also removes leading white space, which text keeps.
  EXPECT_EQ(git::trimmed_text("\n fatal: bad \n"), "fatal: bad");
}

TEST(NulFieldsTest, SplitsAtNulKeepingInnerEmptyFields) {
  using V = std::vector<std::string>;
  struct Case {
    std::string input;
    V expected;
  };
  // A NUL ends a field rather than starting a new one, so a trailing NUL adds no empty field:
  // "a\0\0b\0" gives three fields with an empty middle one, and "" gives none.
  const Case cases[] = {
      {"", V{}},
      {std::string("\0", 1), V{""}},
      {std::string("a\0\0b\0", 5), V{"a", "", "b"}},
      {"no end", V{"no end"}},
      {std::string("x\xFF\0y", 4), V{"x\xEF\xBF\xBD", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(git::nul_fields(c.input), c.expected);
}

TEST(SpawnFailureTest, TellsAMissingGitFromAVanishedFolder) {
  git_test::TempDir tmp;
  // The folder is created and removed so the path is certain not to exist.
  const auto gone = tmp / "gone";
  std::filesystem::create_directory(gone);
  std::filesystem::remove(gone);
  git_test::write_file(tmp / "file", "x");

  // Real start failures of the process layer, classified.
  auto in_gone = git::read_command(gone, {"status"}).spawn();
  ASSERT_FALSE(in_gone);
  EXPECT_EQ(git::spawn_failure(gone, in_gone.error()), GitError::folder_missing());

  auto in_file = git::read_command(tmp / "file", {"status"}).spawn();
  ASSERT_FALSE(in_file);
  // A path that names a regular file rather than a folder is also reported as the folder missing.
  EXPECT_EQ(git::spawn_failure(tmp / "file", in_file.error()), GitError::folder_missing());

  auto missing_program = os::Command("vantrel-no-such-git").current_dir(tmp.path()).spawn();
  ASSERT_FALSE(missing_program);
  EXPECT_EQ(git::spawn_failure(tmp.path(), missing_program.error()), GitError::git_missing());
  // Without a folder to check, a program that fails to start is still classified as git missing.
  EXPECT_EQ(git::spawn_failure(std::nullopt, missing_program.error()), GitError::git_missing());

  // A SpawnFailed carrying EACCES fits neither case above, so it becomes an Io error with the
  // errno text.
  const os::ProcessError denied{os::ProcessError::Kind::SpawnFailed, "git", EACCES};
  const GitError io = git::spawn_failure(tmp.path(), denied);
  EXPECT_EQ(io.kind(), GitError::Kind::Io);
  EXPECT_EQ(io.message(), "Permission denied");
}

TEST(StatusTextTest, ExitCodesAndSignals) {
  EXPECT_EQ(git::status_text(os::ExitStatus::exited(128)), "exit status: 128");
  EXPECT_EQ(git::status_text(os::ExitStatus::signaled(9)), "signal: 9");
}

TEST(VersionTest, NoLazyFetchFromGit244) {
  EXPECT_FALSE(git::version_supports_no_lazy_fetch("git version 2.39.2\n"));
  EXPECT_FALSE(git::version_supports_no_lazy_fetch("git version 2.43.7"));
  EXPECT_TRUE(git::version_supports_no_lazy_fetch("git version 2.44.0\n"));
  // Extra components after the patch number are tolerated, and a major version above 2 passes
  // regardless of its minor number.
  EXPECT_TRUE(git::version_supports_no_lazy_fetch("git version 2.47.1.windows.1"));
  EXPECT_TRUE(git::version_supports_no_lazy_fetch("git version 3.0.0"));
  // Text that does not parse as a version counts as unsupported rather than failing.
  EXPECT_FALSE(git::version_supports_no_lazy_fetch("not git"));
  EXPECT_FALSE(git::version_supports_no_lazy_fetch("git version x"));
}

}  // namespace

}  // namespace git_error_test
