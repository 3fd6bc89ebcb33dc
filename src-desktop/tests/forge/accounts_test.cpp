#include "forge/accounts.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "forge/print.hpp"

#include "os/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using forge::accounts::Found;
using forge::accounts::Stored;
using model::ForgeAccount;
using model::ForgeKind;

TEST(ForgeHostNames, AcceptedAndRefused) {
  for (const std::string& host : std::initializer_list<std::string>{"a-b.c", "x9.y", "localhost", "127.0.0.1", "-x-", std::string(253, 'a')})
    EXPECT_TRUE(forge::accounts::check_host(host).has_value()) << host;

  struct Case {
    std::string host;
    std::string text;
  };
  const Case refused[] = {
      {"", R"("" is not a host name.)"},
      {".x", R"(".x" is not a host name.)"},
      {"x.", R"("x." is not a host name.)"},
      {"a..b", R"("a..b" is not a host name.)"},
      {"A.b", R"("A.b" is not a host name.)"},
      {"x.y:8443", R"("x.y:8443" is not a host name.)"},
      {"user@x.y", R"("user@x.y" is not a host name.)"},
      {"x.y/path", R"("x.y/path" is not a host name.)"},
      {"../x", R"("../x" is not a host name.)"},
      {std::string(254, 'a'), "\"" + std::string(254, 'a') + "\" is not a host name."},
      // The host is quoted with escapes, so that the text cannot be forged by the input.
      {"a\"b\\c", R"("a\"b\\c" is not a host name.)"},
      {"tab\there\n", R"("tab\there\n" is not a host name.)"},
  };
  for (const Case& c : refused) {
    auto checked = forge::accounts::check_host(c.host);
    ASSERT_FALSE(checked.has_value()) << c.host;
    EXPECT_EQ(checked.error().kind(), forge::ForgeError::Kind::Invalid);
    EXPECT_EQ(checked.error().message(), c.text);
  }
}

class ForgeAccounts : public testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "forge");
    os_test::write_text(dir_ / "forge" / name, text);
  }
  // The pretty form the application writes.
  static std::string account_text(std::string_view kind, std::string_view login, std::string_view email_json,
                                  std::string_view token) {
    return "{\n  \"kind\": \"" + std::string(kind) + "\",\n  \"login\": \"" + std::string(login) +
           "\",\n  \"email\": " + std::string(email_json) + ",\n  \"token\": \"" + std::string(token) + "\"\n}";
  }

  os_test::TempDir dir_;
};

TEST_F(ForgeAccounts, NoFolderListsNothing) {
  auto listed = forge::accounts::list(dir_.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  auto none = forge::accounts::token(dir_.path(), "github.com");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(ForgeAccounts, ListsReadableAccountsSortedByHostWithoutTokens) {
  put("b.x.json", account_text("github", "bea", R"("bea@b.x")", "tb"));
  put("a.x.json", account_text("github", "ann", "null", "ta"));
  put("a.x.y.json", account_text("gitlab", "al", "null", "tay"));
  // Lenient: no "email" at all, other keys ignored, white space after the object.
  put("x.json", R"({"token":"tx","login":"gl","kind":"gitlab","scopes":["api"]})" "\n\n");
  // Passed over: names that are not "<name>.json", and files that are not accounts.
  for (const std::string& name : std::initializer_list<std::string>{".json", "x.json.tmp", "y.JSON", "z.jsonx"}) put(name, account_text("github", "n", "null", "t"));
  put("no-token.json", R"({"kind":"github","login":"n"})");
  put("other-forge.json", R"({"kind":"bitbucket","login":"n","token":"t"})");
  put("capital-kind.json", R"({"kind":"GitLab","login":"n","token":"t"})");
  put("broken.json", R"({"kind":"github","login":"n","token":"t")");
  put("trailing.json", R"({"kind":"github","login":"n","token":"t"} x)");
  put("twice.json", R"({"kind":"github","login":"n","login":"m","token":"t"})");
  fs::create_directories(dir_ / "forge" / "folder.json");

  auto listed = forge::accounts::list(dir_.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<ForgeAccount>{
                         {"a.x", ForgeKind::github, "ann", std::nullopt},
                         {"a.x.y", ForgeKind::gitlab, "al", std::nullopt},
                         {"b.x", ForgeKind::github, "bea", "bea@b.x"},
                         {"x", ForgeKind::gitlab, "gl", std::nullopt},
                     }));

  struct Lookup {
    std::string host;
    std::optional<Found> found;
  };
  const Lookup lookups[] = {
      {"b.x", Found{"b.x", Stored{ForgeKind::github, "bea", "bea@b.x", "tb"}}},
      {"x", Found{"x", Stored{ForgeKind::gitlab, "gl", std::nullopt, "tx"}}},
      {"no-token", std::nullopt},
      {"other-forge", std::nullopt},
      {"capital-kind", std::nullopt},
      {"broken", std::nullopt},
      {"trailing", std::nullopt},
      {"twice", std::nullopt},
      {"folder", std::nullopt},
      {"absent.x", std::nullopt},
  };
  for (const Lookup& l : lookups) {
    auto found = forge::accounts::token(dir_.path(), l.host);
    ASSERT_TRUE(found.has_value()) << l.host;
    EXPECT_EQ(*found, l.found) << l.host;
  }
}

TEST_F(ForgeAccounts, RefusedHostNeverReachesTheFiles) {
  // An account file one folder up: a host that climbs out must not find it.
  os_test::write_text(dir_ / "x.json", R"({"kind":"github","login":"n","token":"secret"})");
  fs::create_directories(dir_ / "forge");
  auto found = forge::accounts::token(dir_.path(), "../x");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), R"("../x" is not a host name.)");
}

TEST_F(ForgeAccounts, UnlistableFolderIsAnError) {
  os_test::write_text(dir_ / "forge", "a file where the folder should be");
  auto listed = forge::accounts::list(dir_.path());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), forge::ForgeError::Kind::Io);
  EXPECT_EQ(listed.error().message(), "Not a directory (os error 20)");
}

TEST(ForgeAccountPaths, OneFilePerHostInTheForgeFolder) {
  EXPECT_EQ(forge::accounts::path_for("/data", "a-b.c"), fs::path("/data/forge/a-b.c.json"));
  EXPECT_EQ(forge::accounts::read("/nonexistent/forge/h.json"), std::nullopt);
}

}  // namespace
