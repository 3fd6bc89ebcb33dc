#include "commands/forge/accounts.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/forge/account_fixture.hpp"
#include "os/temp_dir.hpp"

namespace commands_forge_accounts_test {

namespace {

namespace fs = std::filesystem;
using boost::json::object;
using commands_test::AccountCommands;

constexpr std::string_view octo_answer =
    R"(ok {"host":"ghe.test","kind":"github","login":"octo","email":"octo@ghe.test"})";

TEST_F(AccountCommands, RefusedTokenStoresNothingThenAGoodOneIsStoredTrimmed) {
  EXPECT_EQ(call("add_forge_account", {{"host", "ghe.test"}, {"kind", "github"}, {"token", "wrong-token"}}),
            "error The token for ghe.test was refused. Add the account again.");
  EXPECT_FALSE(fs::exists(core_->data_dir / "forge"));

  EXPECT_EQ(call("add_forge_account", {{"host", "ghe.test"}, {"kind", "github"}, {"token", "  good-token\n"}}),
            octo_answer);
  const fs::path file = account_file("ghe.test");
  EXPECT_EQ(os_test::read_text(file),
            "{\n  \"kind\": \"github\",\n  \"login\": \"octo\",\n  \"email\": \"octo@ghe.test\",\n  \"token\": "
            "\"good-token\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // The trimmed token is what went to the forge.
  EXPECT_EQ(forge_.requests().back().header("authorization"), "Bearer good-token");

  EXPECT_EQ(call("add_forge_account", {{"host", "gitlab.test"}, {"kind", "gitlab"}, {"token", "good-token"}}),
            R"(ok {"host":"gitlab.test","kind":"gitlab","login":"gl","email":"gl@gitlab.test"})");
  EXPECT_EQ(call("list_forge_accounts"),
            R"(ok [{"host":"ghe.test","kind":"github","login":"octo","email":"octo@ghe.test"},)"
            R"({"host":"gitlab.test","kind":"gitlab","login":"gl","email":"gl@gitlab.test"}])");
}

TEST_F(AccountCommands, RefusalsBeforeAnyRequest) {
  struct Case {
    object body;
    std::string answer;  // its start
  };
  const std::vector<Case> cases = {
      {{{"host", "ghe.test"}, {"kind", "github"}, {"token", " \t\n"}}, "error The token is empty."},
      // The host is checked before the token.
      {{{"host", "GHE.test"}, {"kind", "github"}, {"token", ""}}, R"(error "GHE.test" is not a host name.)"},
      {{{"host", "ghe.test"}, {"kind", "github"}, {"token", "good-token\r\nX-Other: 1"}},
       "error The token is not valid."},
      {{{"host", "ghe.test"}, {"kind", "github"}, {"token", "t\xc3\xb6ken"}}, "error The token is not valid."},
      {{{"host", "ghe.test"}, {"kind", "bitbucket"}, {"token", "good-token"}}, "error invalid args `kind`"},
      {{{"host", "ghe.test"}, {"kind", "github"}}, "error invalid args `token`"},
  };
  for (const Case& c : cases) {
    const std::string answer = call("add_forge_account", c.body);
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
  }
  EXPECT_EQ(call("refresh_forge_account", {{"host", "ghe.test"}}), "error No account is saved for this host.");
  EXPECT_EQ(call("refresh_forge_account", {{"host", "a..b"}}), R"(error "a..b" is not a host name.)");
  EXPECT_TRUE(forge_.requests().empty());
  EXPECT_FALSE(fs::exists(core_->data_dir / "forge"));
}

TEST_F(AccountCommands, FailedAddOrRefreshLeavesTheFileByteForByte) {
  ASSERT_EQ(call("add_forge_account", {{"host", "ghe.test"}, {"kind", "github"}, {"token", "good-token"}}),
            octo_answer);
  const std::string before = os_test::read_text(account_file("ghe.test"));
  EXPECT_EQ(call("add_forge_account", {{"host", "ghe.test"}, {"kind", "github"}, {"token", "other-token"}}),
            "error The token for ghe.test was refused. Add the account again.");
  EXPECT_EQ(os_test::read_text(account_file("ghe.test")), before);

  // The forge no longer takes the stored token.
  token_ = "rotated-token";
  EXPECT_EQ(call("refresh_forge_account", {{"host", "ghe.test"}}),
            "error The token for ghe.test was refused. Add the account again.");
  EXPECT_EQ(os_test::read_text(account_file("ghe.test")), before);
  EXPECT_FALSE(fs::exists(account_file("ghe.test").string() + ".tmp"));
}

TEST_F(AccountCommands, RefreshWritesOnlyAChangedAccountAndKeepsTheToken) {
  ASSERT_EQ(call("add_forge_account", {{"host", "ghe.test"}, {"kind", "github"}, {"token", "good-token"}}),
            octo_answer);
  const ino_t first = inode_of(account_file("ghe.test"));
  EXPECT_EQ(call("refresh_forge_account", {{"host", "ghe.test"}}), octo_answer);
  // Unchanged: not written (a write replaces the file).
  EXPECT_EQ(inode_of(account_file("ghe.test")), first);

  rename_viewer("octo-renamed");
  EXPECT_EQ(call("refresh_forge_account", {{"host", "ghe.test"}}),
            R"(ok {"host":"ghe.test","kind":"github","login":"octo-renamed","email":"octo@ghe.test"})");
  EXPECT_NE(inode_of(account_file("ghe.test")), first);
  EXPECT_EQ(os_test::read_text(account_file("ghe.test")),
            "{\n  \"kind\": \"github\",\n  \"login\": \"octo-renamed\",\n  \"email\": \"octo@ghe.test\",\n  "
            "\"token\": \"good-token\"\n}");
  EXPECT_EQ(mode_of(account_file("ghe.test")), 0600u);
}

// A login is what the forge says it is, but only within the forge's own rule for user names: one
// that could carry terminal sequences or NUL into the account file and the window is refused, and
// nothing is stored.
TEST_F(AccountCommands, LoginsOutsideTheForgesRuleAreNeverStored) {
  struct Case {
    const char* name;
    std::string kind;
    std::string host;
    std::string login;
    bool stored;
  };
  const std::string escape = std::string("ann\x1b]0;PWNED\x07") + '\0';
  const std::vector<Case> cases = {
      {"GitHub, escape sequence and NUL", "github", "ghe.test", escape, false},
      {"GitHub, 40 characters", "github", "ghe.test", std::string(40, 'a'), false},
      {"GitHub, leading hyphen", "github", "ghe.test", "-ann", false},
      {"GitHub, a dot", "github", "ghe.test", "ann.b", false},
      {"GitHub, right-to-left override", "github", "ghe.test", "ann\u202Egpj", false},
      {"GitHub, 39 characters", "github", "ghe.test", std::string(39, 'a'), true},
      {"GitHub, managed user", "github", "ghe.test", "ann-b_acme", true},
      {"GitLab, escape sequence and NUL", "gitlab", "gitlab.test", escape, false},
      {"GitLab, leading dot", "gitlab", "gitlab.test", ".ann", false},
      {"GitLab, a space", "gitlab", "gitlab.test", "ann b", false},
      {"GitLab, dots and underscores", "gitlab", "gitlab.test", "ann.b_c-d", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(core_->data_dir / "forge");
    rename_viewer(c.login);
    forge_.route({.path = "/api/v4/user", .answers = {test_support::json_answer(
                                               200, boost::json::serialize(object{{"username", c.login}}))}});
    const std::string answer = call("add_forge_account", {{"host", c.host}, {"kind", c.kind}, {"token", "good-token"}});
    if (c.stored) {
      EXPECT_TRUE(answer.starts_with("ok ")) << c.name << ": " << answer;
      EXPECT_TRUE(fs::exists(account_file(c.host))) << c.name;
    } else {
      EXPECT_EQ(answer, "error " + c.host + " gave a login that is not valid.") << c.name;
      EXPECT_FALSE(fs::exists(account_file(c.host))) << c.name;
    }
  }

  // A refresh that meets such a login leaves the stored account as it was.
  rename_viewer("octo");
  ASSERT_EQ(call("add_forge_account", {{"host", "ghe.test"}, {"kind", "github"}, {"token", "good-token"}}), octo_answer);
  const std::string before = os_test::read_text(account_file("ghe.test"));
  rename_viewer(escape);
  EXPECT_EQ(call("refresh_forge_account", {{"host", "ghe.test"}}), "error ghe.test gave a login that is not valid.");
  EXPECT_EQ(os_test::read_text(account_file("ghe.test")), before);
}

// A forge that echoes the request's token into its error: the answer never holds it.
TEST_F(AccountCommands, TokenEchoedByTheForgeNeverComesBack) {
  token_ = "glpat-0123456789abcdefghij";
  struct Case {
    const char* name;
    std::string kind;
    std::string host;
    test_support::ForgeAnswer answer;
    std::string text;
  };
  const std::string echo = R"({"message":"Bad request from Bearer glpat-0123456789abcdefghij"})";
  const std::vector<Case> cases = {
      {"GitHub HTTP error", "github", "ghe.test", test_support::json_answer(400, echo),
       "error ghe.test returned HTTP 400: Bad request from Bearer \u2026"},
      {"GitHub GraphQL error, a piece", "github", "ghe.test",
       test_support::json_answer(200, R"({"errors":[{"message":"no such token: 0123456789abcdefgh"}]})"),
       "error ghe.test: no such token: \u2026"},
      {"GitLab HTTP error", "gitlab", "gitlab.test", test_support::json_answer(403, echo),
       "error gitlab.test returned HTTP 403: Bad request from Bearer \u2026"},
  };
  for (const Case& c : cases) {
    forge_.answer_next(c.answer);
    EXPECT_EQ(call("add_forge_account", {{"host", c.host}, {"kind", c.kind}, {"token", token_}}), c.text) << c.name;
  }
  EXPECT_FALSE(fs::exists(core_->data_dir / "forge"));
}

TEST_F(AccountCommands, ListWithoutAccountsIsEmpty) { EXPECT_EQ(call("list_forge_accounts"), "ok []"); }

TEST_F(AccountCommands, RemoveTakesTheAccountAndItsAvatarCache) {
  ASSERT_EQ(call("add_forge_account", {{"host", "ghe.test"}, {"kind", "github"}, {"token", "good-token"}}),
            octo_answer);
  const fs::path avatars = core_->data_dir / "forge-avatars";
  fs::create_directories(avatars / "ghe.test" / "pictures");
  os_test::write_text(avatars / "ghe.test.json", "{}");
  os_test::write_text(avatars / "ghe.test" / "pictures" / "a.png", "png");
  os_test::write_text(avatars / "other.test.json", "{}");

  EXPECT_EQ(call("remove_forge_account", {{"host", "ghe.test"}}), "ok null");
  EXPECT_FALSE(fs::exists(account_file("ghe.test")));
  EXPECT_FALSE(fs::exists(avatars / "ghe.test.json"));
  EXPECT_FALSE(fs::exists(avatars / "ghe.test"));
  EXPECT_TRUE(fs::exists(avatars / "other.test.json"));
  EXPECT_EQ(call("list_forge_accounts"), "ok []");

  // Nothing left to remove is no failure.
  EXPECT_EQ(call("remove_forge_account", {{"host", "ghe.test"}}), "ok null");
  EXPECT_EQ(call("remove_forge_account", {{"host", "Other.test"}}), R"(error "Other.test" is not a host name.)");
  EXPECT_TRUE(fs::exists(avatars / "other.test.json"));
}

TEST_F(AccountCommands, RemoveNeverDeletesThroughALinkedAvatarFolder) {
  // The user's own files, reached by a link where the avatar cache folder goes.
  const fs::path elsewhere = core_->data_dir.parent_path() / "documents";
  fs::create_directories(elsewhere / "ghe.test");
  os_test::write_text(elsewhere / "ghe.test" / "report.txt", "keep");
  os_test::write_text(elsewhere / "ghe.test.json", "keep");
  fs::create_directories(core_->data_dir);
  fs::create_symlink(elsewhere, core_->data_dir / "forge-avatars");

  EXPECT_EQ(call("remove_forge_account", {{"host", "ghe.test"}}), "ok null");
  EXPECT_EQ(os_test::read_text(elsewhere / "ghe.test" / "report.txt"), "keep");
  EXPECT_EQ(os_test::read_text(elsewhere / "ghe.test.json"), "keep");
}

TEST_F(AccountCommands, AccountFileThatCannotBeRemovedKeepsTheAvatarCache) {
  fs::create_directories(core_->data_dir / "forge" / "ghe.test.json" / "inside");
  const fs::path avatars = core_->data_dir / "forge-avatars";
  fs::create_directories(avatars / "ghe.test");
  os_test::write_text(avatars / "ghe.test.json", "{}");
  EXPECT_EQ(call("remove_forge_account", {{"host", "ghe.test"}}), "error Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(avatars / "ghe.test.json"));
  EXPECT_TRUE(fs::exists(avatars / "ghe.test"));

  // A cache file that cannot go is answered after the folder was removed too.
  fs::remove_all(core_->data_dir / "forge");
  fs::remove(avatars / "ghe.test.json");
  fs::create_directories(avatars / "ghe.test.json" / "inside");
  const std::string answer = call("remove_forge_account", {{"host", "ghe.test"}});
  EXPECT_TRUE(answer.starts_with("error Directory not empty")) << answer;
  EXPECT_FALSE(fs::exists(avatars / "ghe.test"));
}

TEST_F(AccountCommands, UnlistableFolderIsTheListsAnswer) {
  fs::create_directories(core_->data_dir);
  os_test::write_text(core_->data_dir / "forge", "a file");
  EXPECT_EQ(call("list_forge_accounts"), "error Not a directory (os error 20)");
}

}  // namespace

}  // namespace commands_forge_accounts_test
