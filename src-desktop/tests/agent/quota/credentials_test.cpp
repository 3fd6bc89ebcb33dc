// The per-instance token files: their exact text, what reads as a saved login, the private modes,
// ids that could leave the folder, and a failed write that leaves neither a half file nor a token
// copy behind.

#include "agent/quota/credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "os/temp_dir.hpp"

namespace agent::quota::credentials {
namespace agent_quota_credentials_test {
namespace {

namespace fs = std::filesystem;

fs::path folder_of(const fs::path& data) { return data / "agent" / "quota" / "credentials"; }

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Credentials full() {
  return {.access_token = Secret("access-1"),
          .refresh_token = Secret("refresh-1"),
          .expires_at = UtcTime{1'714'564'800, 250'000'000},
          .account_id = "acct-7"};
}

TEST(Credentials, SaveWritesTheIndentedFileAndLoadReadsItBack) {
  os_test::TempDir data;
  ASSERT_TRUE(save(data.path(), "inst-1", full()));
  EXPECT_EQ(os_test::read_text(folder_of(data.path()) / "inst-1.json"),
            "{\n"
            "  \"access_token\": \"access-1\",\n"
            "  \"refresh_token\": \"refresh-1\",\n"
            "  \"expires_at\": \"2024-05-01T12:00:00.250Z\",\n"
            "  \"account_id\": \"acct-7\"\n"
            "}");
  EXPECT_EQ(load(data.path(), "inst-1"), full());

  // Absent fields are left out, never written as null.
  ASSERT_TRUE(save(data.path(), "inst-1", {.access_token = Secret("only")}));
  EXPECT_EQ(os_test::read_text(folder_of(data.path()) / "inst-1.json"), "{\n  \"access_token\": \"only\"\n}");
  const auto only = load(data.path(), "inst-1");
  ASSERT_TRUE(only) << only.error();
  EXPECT_EQ(*only, Credentials{.access_token = Secret("only")});
}

TEST(Credentials, ReadsOffsetsNullsAndUnknownKeys) {
  os_test::TempDir data;
  fs::create_directories(folder_of(data.path()));
  os_test::write_text(folder_of(data.path()) / "a.json",
                      R"({"access_token": "t", "refresh_token": null, "expires_at": "2024-05-01T14:00:00+02:00",
                          "account_id": null, "scope": "x"})");
  const auto read = load(data.path(), "a");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Credentials{.access_token = Secret("t"), .expires_at = UtcTime{1'714'564'800, 0}}));

  // Written back in UTC with "Z".
  ASSERT_TRUE(save(data.path(), "a", *read));
  EXPECT_NE(os_test::read_text(folder_of(data.path()) / "a.json").find("\"2024-05-01T12:00:00Z\""), std::string::npos);
}

TEST(Credentials, WhatIsNoSavedLogin) {
  os_test::TempDir data;
  EXPECT_EQ(load(data.path(), "never"), std::unexpected(std::string(missing_login)));
  fs::create_directories(folder_of(data.path()) / "folder.json");
  EXPECT_EQ(load(data.path(), "folder"), std::unexpected(std::string(missing_login)));

  for (const char* text : {
           "", "not json", R"({"refresh_token": "r"})", R"({"access_token": null})", R"({"access_token": 5})",
           R"({"access_token": "a", "access_token": "b"})", R"({"access_token": "a", "expires_at": "tomorrow"})",
           R"({"access_token": "a", "expires_at": 1714564800})", R"({"access_token": "a", "account_id": 7})",
           R"({"access_token": "a"} x)", R"(["a"] x)",
       }) {
    os_test::write_text(folder_of(data.path()) / "bad.json", text);
    EXPECT_EQ(load(data.path(), "bad"), std::unexpected(std::string(invalid_login))) << text;
  }
}

TEST(Credentials, IdsThatAreNoPlainFileNameAreRefusedBeforeAnyFileAccess) {
  os_test::TempDir data;
  for (const char* id : {"", ".", "..", "a.b", "a/b", "../x", "a b", "é", "a\nb"}) {
    const auto refused = std::unexpected(std::string(invalid_id));
    EXPECT_EQ(path_for(data.path(), id), refused) << id;
    EXPECT_EQ(load(data.path(), id), refused) << id;
    EXPECT_EQ(save(data.path(), id, full()), refused) << id;
    EXPECT_EQ(remove(data.path(), id), refused) << id;
  }
  EXPECT_TRUE(fs::is_empty(data.path()));
  EXPECT_EQ(path_for("/d", "Abc-09_z"), fs::path("/d/agent/quota/credentials/Abc-09_z.json"));
}

TEST(Credentials, FilesArePrivateWhateverWasThereBefore) {
  os_test::TempDir data;
  fs::create_directories(folder_of(data.path()));
  fs::permissions(folder_of(data.path()), fs::perms(0755));
  const auto old_mask = ::umask(0);
  const auto saved = save(data.path(), "i", full());
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(mode_of(folder_of(data.path())), 0700u);
  EXPECT_EQ(mode_of(folder_of(data.path()) / "i.json"), 0600u);

  // A link planted where the temporary file goes is replaced, not written through.
  const fs::path elsewhere = data / "elsewhere";
  os_test::write_text(elsewhere, "untouched");
  fs::create_symlink(elsewhere, folder_of(data.path()) / "i.json.tmp");
  ASSERT_TRUE(save(data.path(), "i", full()));
  EXPECT_EQ(os_test::read_text(elsewhere), "untouched");
  EXPECT_EQ(mode_of(folder_of(data.path()) / "i.json"), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_of(data.path()) / "i.json.tmp")));
}

TEST(Credentials, AFailedWriteKeepsThePreviousFileAndLeavesNoCopy) {
  os_test::TempDir data;
  ASSERT_TRUE(save(data.path(), "i", full()));
  const std::string before = os_test::read_text(folder_of(data.path()) / "i.json");

  // The temporary file cannot be made: a folder holds its name.
  fs::create_directories(folder_of(data.path()) / "i.json.tmp" / "x");
  const auto blocked = save(data.path(), "i", {.access_token = Secret("new")});
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("i.json.tmp"), std::string::npos) << blocked.error();
  EXPECT_EQ(os_test::read_text(folder_of(data.path()) / "i.json"), before);

  // The rename fails: a folder stands where the file goes. The written copy is removed.
  fs::create_directories(folder_of(data.path()) / "j.json" / "x");
  const auto unrenamed = save(data.path(), "j", {.access_token = Secret("new")});
  ASSERT_FALSE(unrenamed);
  EXPECT_FALSE(fs::exists(folder_of(data.path()) / "j.json.tmp"));
  EXPECT_TRUE(fs::is_directory(folder_of(data.path()) / "j.json"));
}

TEST(Credentials, RemoveSucceedsUnlessSomethingStaysInPlace) {
  os_test::TempDir data;
  EXPECT_TRUE(remove(data.path(), "never"));
  ASSERT_TRUE(save(data.path(), "i", full()));
  EXPECT_TRUE(remove(data.path(), "i"));
  EXPECT_FALSE(fs::exists(folder_of(data.path()) / "i.json"));
  EXPECT_EQ(load(data.path(), "i"), std::unexpected(std::string(missing_login)));

  fs::create_directories(folder_of(data.path()) / "d.json");
  EXPECT_EQ(remove(data.path(), "d"), std::unexpected(std::string(not_removed)));
}

TEST(Secret, WipeZerosTheWholeBuffer) {
  std::string text(40, 'x');
  text.resize(10);  // the buffer still holds 40 bytes of the token
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), buffer);  // the same allocation, now cleared
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;

  Secret a("token-a");
  Secret b = a;
  Secret c(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from secret keeps nothing
  EXPECT_EQ(b, c);
  b = Secret("token-b");
  EXPECT_EQ(b.view(), "token-b");
}

}  // namespace
}  // namespace agent_quota_credentials_test
}  // namespace agent::quota::credentials
