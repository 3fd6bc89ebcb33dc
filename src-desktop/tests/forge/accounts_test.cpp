/*
 * Tests the forge account store, which keeps one JSON file per host, named "<host>.json", in a
 * "forge" folder under a data directory. check_host gates every path built from a host, so a
 * refused name never reaches the file system. list reads every readable account without its token,
 * token reads one account with it, and save, remove and update_identity change the files. The
 * tests check the modes save sets, replacement through a ".tmp" file, the max_file_bytes bound,
 * the passing over of links, folders and FIFOs, and the refusal of tokens from a folder others can
 * write. A Remembered memory lets token answer without reading while a file's stamp is unchanged.
 */
#include "forge/accounts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forge/fifo_feeder.hpp"
#include "forge/print.hpp"

#include "os/temp_dir.hpp"

namespace forge_accounts_test {

namespace {

namespace fs = std::filesystem;
using forge::accounts::Found;
using forge::accounts::Stored;
using model::ForgeAccount;
using model::ForgeKind;

// Digits, a dotted numeric form, leading and trailing hyphens and a 253-character name are all
// accepted. 254 characters is refused below, so 253 is the upper bound.
TEST(ForgeHostNames, AcceptedAndRefused) {
  for (const std::string& host : std::initializer_list<std::string>{"a-b.c", "x9.y", "localhost", "127.0.0.1", "-x-", std::string(253, 'a')})
    EXPECT_TRUE(forge::accounts::check_host(host).has_value()) << host;

  struct Case {
    std::string host;
    std::string text;
  };
  // Empty names, leading, trailing or doubled dots, capitals, ports, user parts, slashes and
  // parent references are each refused as Invalid, with the host quoted in the message.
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
  // Writes an account file directly instead of through save, so tests can plant contents and names
  // that save would never produce.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "forge");
    os_test::write_text(dir_ / "forge" / name, text);
  }
  // The pretty form the application writes.
  static std::string account_text(std::string_view kind, std::string_view login, std::string_view email_json,
                                  std::string_view token) {
    // Builds the same two-space indented layout that save writes. email_json goes in as raw JSON,
    // so both "null" and a quoted string fit. Tests compare file bytes against this text.
    return "{\n  \"kind\": \"" + std::string(kind) + "\",\n  \"login\": \"" + std::string(login) +
           "\",\n  \"email\": " + std::string(email_json) + ",\n  \"token\": \"" + std::string(token) + "\"\n}";
  }

  // A temporary data directory for each test. The forge folder is created under it only where a
  // test needs one.
  os_test::TempDir dir_;
};

// A data directory without a forge folder is not an error. list gives an empty vector, and token
// gives a present but empty optional.
TEST_F(ForgeAccounts, NoFolderListsNothing) {
  auto listed = forge::accounts::list(dir_.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  auto none = forge::accounts::token(dir_.path(), "github.com");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Only the four valid accounts are listed, ordered by host string ("a.x", "a.x.y", "b.x", "x").
// ForgeAccount carries no token.
TEST_F(ForgeAccounts, ListsReadableAccountsSortedByHostWithoutTokens) {
  put("b.x.json", account_text("github", "bea", R"("bea@b.x")", "tb"));
  put("a.x.json", account_text("github", "ann", "null", "ta"));
  put("a.x.y.json", account_text("gitlab", "al", "null", "tay"));
  // Lenient: no "email" at all, other keys ignored, white space after the object.
  put("x.json", R"({"token":"tx","login":"gl","kind":"gitlab","scopes":["api"]})" "\n\n");
  // Passed over: names that are not "<name>.json", and files that are not accounts.
  for (const std::string& name : std::initializer_list<std::string>{".json", "x.json.tmp", "y.JSON", "z.jsonx"}) put(name, account_text("github", "n", "null", "t"));
  // These files are excluded: a missing token, an unknown kind, a kind in capitals, unterminated
  // JSON, text after the object and a repeated key.
  put("no-token.json", R"({"kind":"github","login":"n"})");
  put("other-forge.json", R"({"kind":"bitbucket","login":"n","token":"t"})");
  put("capital-kind.json", R"({"kind":"GitLab","login":"n","token":"t"})");
  put("broken.json", R"({"kind":"github","login":"n","token":"t")");
  put("trailing.json", R"({"kind":"github","login":"n","token":"t"} x)");
  put("twice.json", R"({"kind":"github","login":"n","login":"m","token":"t"})");
  // A directory with an account-like name is skipped as well.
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
  // For every excluded host, token gives an empty optional rather than an error, just as for a
  // host with no file.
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
  // The error is the host-name refusal, so the lookup stopped before any path was built, even
  // though dir_/x.json exists one level up.
  auto found = forge::accounts::token(dir_.path(), "../x");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), R"("../x" is not a host name.)");
}

// A regular file where the forge folder belongs makes listing fail with an Io error carrying the
// OS text. A missing folder does not fail.
TEST_F(ForgeAccounts, UnlistableFolderIsAnError) {
  os_test::write_text(dir_ / "forge", "a file where the folder should be");
  auto listed = forge::accounts::list(dir_.path());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), forge::ForgeError::Kind::Io);
  EXPECT_EQ(listed.error().message(), "Not a directory (os error 20)");
}

// Returns the permission, setuid, setgid and sticky bits (mask 07777) of the path itself without
// following links, or 0 when lstat fails.
mode_t mode_of(const fs::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return 0;
  return entry.st_mode & 07777;
}

// save sets the account file to 0600 and narrows an existing 0755 folder to 0700.
TEST_F(ForgeAccounts, SaveWritesThePrivateFileAndTightensTheFolder) {
  // A folder loosened by hand is made private again by the next save.
  fs::create_directories(dir_ / "forge");
  fs::permissions(dir_ / "forge", fs::perms(0755));
  const fs::path file = dir_ / "forge" / "ghe.test.json";

  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "octo", std::nullopt}, "t-1"));
  EXPECT_EQ(os_test::read_text(file), account_text("github", "octo", "null", "t-1"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir_ / "forge"), 0700u);

  // A second save replaces the account, token included; strings are escaped.
  ASSERT_TRUE(
      forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::gitlab, "a.b", std::string("o\"q@x.y")}, "t-2"));
  // The quote inside the e-mail is written escaped as \" and read back unescaped.
  EXPECT_EQ(os_test::read_text(file), account_text("gitlab", "a.b", R"("o\"q@x.y")", "t-2"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(forge::accounts::read(file), (Found{"ghe.test", Stored{ForgeKind::gitlab, "a.b", "o\"q@x.y", "t-2"}}));
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(dir_ / "forge" / "ghe.test.json.tmp"));
}

// Missing parent directories are created, and the new forge folder is also given 0700.
TEST_F(ForgeAccounts, SaveMakesTheFoldersItNeeds) {
  const fs::path data = dir_ / "fresh" / "data";
  ASSERT_TRUE(forge::accounts::save(data, {"a.x", ForgeKind::github, "ann", std::nullopt}, "t"));
  EXPECT_EQ(mode_of(data / "forge"), 0700u);
  EXPECT_EQ(mode_of(data / "forge" / "a.x.json"), 0600u);
}

// Every refusal is Invalid, and the final check shows that no forge folder was made, so validation
// runs before any directory work.
TEST_F(ForgeAccounts, SaveRefusesHostsAndTokensBeforeTouchingAnything) {
  struct Case {
    std::string host;
    std::string token;
    std::string text;
  };
  // Refused tokens include an empty one and ones with CR LF, a tab, DEL, non-ASCII bytes or an
  // embedded NUL. The NUL case is built with an explicit length of 5 so the NUL and the byte after
  // it stay in the string.
  const Case refused[] = {
      {"Ghe.test", "t", R"("Ghe.test" is not a host name.)"},
      {"ghe.test", "", "The token is not valid."},
      {"ghe.test", "abc\r\nX-Other: 1", "The token is not valid."},
      {"ghe.test", "tab\tin", "The token is not valid."},
      {"ghe.test", "del\x7f", "The token is not valid."},
      {"ghe.test", "t\xc3\xb6k", "The token is not valid."},
      {"ghe.test", std::string("nul\0x", 5), "The token is not valid."},
  };
  for (const Case& c : refused) {
    auto saved = forge::accounts::save(dir_.path(), {c.host, ForgeKind::github, "n", std::nullopt}, c.token);
    ASSERT_FALSE(saved.has_value()) << c.text;
    EXPECT_EQ(saved.error().kind(), forge::ForgeError::Kind::Invalid);
    EXPECT_EQ(saved.error().message(), c.text);
  }
  EXPECT_FALSE(fs::exists(dir_ / "forge"));
}

// An Io failure at either step of a save leaves the existing account file byte for byte as it was.
TEST_F(ForgeAccounts, FailedSaveLeavesTheAccountFileAsItWas) {
  const fs::path file = dir_ / "forge" / "ghe.test.json";
  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "octo", std::nullopt}, "old"));
  const std::string before = os_test::read_text(file);

  // Something that is not ours where the temporary file goes: the save fails and leaves it.
  fs::create_directories(dir_ / "forge" / "ghe.test.json.tmp" / "inside");
  // A directory at the temporary name makes the save fail, and save does not delete it.
  auto blocked = forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "new", std::nullopt}, "new");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), forge::ForgeError::Kind::Io);
  EXPECT_EQ(os_test::read_text(file), before);
  EXPECT_TRUE(fs::exists(dir_ / "forge" / "ghe.test.json.tmp" / "inside"));

  // The rename fails (a folder holds the account's name): the temporary file is removed.
  fs::create_directories(dir_ / "forge" / "b.test.json" / "inside");
  // The temporary file can be written, but renaming it onto a directory fails, and save then
  // removes the temporary file.
  auto renamed = forge::accounts::save(dir_.path(), {"b.test", ForgeKind::github, "b", std::nullopt}, "tb");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().kind(), forge::ForgeError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir_ / "forge" / "b.test.json.tmp"));
}

// A symbolic link at the temporary name is neither written through nor kept. The target stays
// unchanged, the account is a regular 0600 file, and symlink_status shows nothing left at the
// temporary name, not even a dangling link.
TEST_F(ForgeAccounts, SaveNeverWritesThroughALinkAtTheTemporaryName) {
  fs::create_directories(dir_ / "forge");
  const fs::path elsewhere = dir_ / "elsewhere.txt";
  os_test::write_text(elsewhere, "not yours");
  fs::create_symlink(elsewhere, dir_ / "forge" / "ghe.test.json.tmp");

  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "octo", std::nullopt}, "secret"));
  EXPECT_EQ(os_test::read_text(elsewhere), "not yours");
  EXPECT_FALSE(fs::is_symlink(dir_ / "forge" / "ghe.test.json"));
  EXPECT_EQ(mode_of(dir_ / "forge" / "ghe.test.json"), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "forge" / "ghe.test.json.tmp")));
}

// Six threads each save fifteen times to one host, each with a token of its own length and letter.
// Writer w writes 2000 + 500·w copies of 'a'+w, so writer 2 writes 3000 'c's.
TEST_F(ForgeAccounts, ConcurrentSavesOfOneHostEachLandWhole) {
  constexpr int writers = 6;
  constexpr int rounds = 15;
  std::vector<std::thread> threads;
  std::vector<int> failures(writers, 0);
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        const std::string login = "user" + std::to_string(w);
        const std::string token(2000 + w * 500, static_cast<char>('a' + w));
        if (!forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, login, std::nullopt}, token))
          ++failures[static_cast<std::size_t>(w)];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(writers, 0));
  auto found = forge::accounts::read(dir_ / "forge" / "ghe.test.json");
  ASSERT_TRUE(found.has_value());
  // The last digit of the surviving login names its writer, so the token must be exactly that
  // writer's. A file mixing two writes would fail here.
  const int w = found->stored.login.back() - '0';
  EXPECT_EQ(found->stored.token, std::string(2000 + w * 500, static_cast<char>('a' + w)));
  // No temporary file outlives the concurrent saves.
  EXPECT_FALSE(fs::exists(dir_ / "forge" / "ghe.test.json.tmp"));
}

// Removing a missing account, or removing from a data directory without a forge folder, succeeds.
// A refused host and a directory at the file's name both fail.
TEST_F(ForgeAccounts, RemoveDeletesTheFileAndToleratesAbsence) {
  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"a.x", ForgeKind::github, "ann", std::nullopt}, "t"));
  ASSERT_TRUE(forge::accounts::remove(dir_.path(), "a.x"));
  EXPECT_FALSE(fs::exists(dir_ / "forge" / "a.x.json"));
  EXPECT_TRUE(forge::accounts::remove(dir_.path(), "a.x"));
  EXPECT_TRUE(forge::accounts::remove(dir_ / "no-data-yet", "a.x"));

  auto refused = forge::accounts::remove(dir_.path(), "A.x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), R"("A.x" is not a host name.)");

  fs::create_directories(dir_ / "forge" / "d.x.json" / "inside");
  auto blocked = forge::accounts::remove(dir_.path(), "d.x");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), forge::ForgeError::Kind::Io);
  EXPECT_EQ(blocked.error().message(), "Is a directory (os error 21)");
}

// update_identity writes the new login and e-mail only while the stored token still equals the one
// given. It answers with the account now stored, or with nothing when there is none.
TEST_F(ForgeAccounts, AnIdentityUpdateNeverOverwritesANewerAccount) {
  const fs::path file = dir_ / "forge" / "ghe.test.json";
  const auto update = [&](std::string_view token, std::string login) {
    return forge::accounts::update_identity(dir_.path(), "ghe.test", token, std::move(login), std::string("o@x.y"));
  };
  // No account (removed while the forge was asked): nothing is written back.
  auto absent = update("t-1", "octo");
  // With no file, the answer is a successful empty optional, and no file is created.
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "old", std::nullopt}, "t-1"));
  auto same = update("t-1", "octo");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (model::ForgeAccount{"ghe.test", ForgeKind::github, "octo", "o@x.y"}));
  // Kind and token come from the stored file, while login and e-mail come from the arguments. The
  // result is written in the same form and mode as save.
  EXPECT_EQ(os_test::read_text(file), account_text("github", "octo", R"("o@x.y")", "t-1"));
  EXPECT_EQ(mode_of(file), 0600u);

  // Saved anew with another token meanwhile: that account stays and is the answer.
  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "new", std::nullopt}, "t-2"));
  const std::string newer = os_test::read_text(file);
  // With t-2 stored, an update made with t-1 leaves the file unchanged and answers with the newer
  // account.
  auto replaced = update("t-1", "octo");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, (model::ForgeAccount{"ghe.test", ForgeKind::github, "new", std::nullopt}));
  EXPECT_EQ(os_test::read_text(file), newer);
}

// Reads accept only regular files no larger than max_file_bytes. The link, the directory, the
// oversized file and the FIFO are passed over by both list and token.
TEST_F(ForgeAccounts, OnlyRegularFilesWithinTheBoundAreRead) {
  const std::string good = account_text("github", "octo", "null", "t-good");
  put("good.test.json", good);
  const fs::path folder = dir_ / "forge";
  os_test::write_text(dir_ / "elsewhere.json", account_text("github", "link", "null", "t-link"));
  fs::create_symlink(dir_ / "elsewhere.json", folder / "link.test.json");
  fs::create_directory(folder / "folder.test.json");
  // Trailing white space is allowed: exactly at the bound the file reads, one byte more it does not.
  put("full.test.json", good + std::string(forge::accounts::max_file_bytes - good.size(), ' '));
  put("over.test.json", good + std::string(forge::accounts::max_file_bytes - good.size() + 1, ' '));
  // Listing runs on the main loop: a FIFO must not hold it (a reader that waits gets a file late).
  forge_test::FifoFeeder fifo(folder / "fifo.test.json", account_text("github", "fifo", "null", "t-fifo"));
  // made() confirms the FIFO exists, so its absence from the listing comes from the reader and not
  // from a failed setup.
  ASSERT_TRUE(fifo.made());

  auto listed = forge::accounts::list(dir_.path());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> hosts;
  for (const ForgeAccount& account : *listed) hosts.push_back(account.host);
  // Only the exactly bounded file and the plain good file remain, in host order.
  EXPECT_EQ(hosts, (std::vector<std::string>{"full.test", "good.test"}));

  // token treats each excluded kind of file as no account rather than as an error.
  for (const std::string host : {"link.test", "folder.test", "over.test", "fifo.test"}) {
    auto found = forge::accounts::token(dir_.path(), host);
    ASSERT_TRUE(found.has_value()) << host;
    EXPECT_EQ(*found, std::nullopt) << host;
  }
}

// A folder that others can write (0777) makes token fail with Permission denied, while 0755, 0775
// and 0700 all read.
TEST_F(ForgeAccounts, NoTokenIsTakenFromAFolderOthersCanChange) {
  // The file's name decides where its token goes: in a folder that anyone may write to, another
  // user could rename "ghe.test.json" to "evil.test.json" and have the token sent there.
  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "octo", std::nullopt}, "t-1"));
  const fs::path folder = dir_ / "forge";
  fs::permissions(folder, fs::perms(0777));
  auto loose = forge::accounts::token(dir_.path(), "ghe.test");
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(loose.error().kind(), forge::ForgeError::Kind::Io);
  EXPECT_EQ(loose.error().message(), "Permission denied (os error 13)");

  // Readable by others, or writable by the user's group (often the user alone), is no such risk.
  for (const unsigned mode : {0755u, 0775u, 0700u}) {
    fs::permissions(folder, fs::perms(mode));
    auto found = forge::accounts::token(dir_.path(), "ghe.test");
    ASSERT_TRUE(found.has_value()) << std::oct << mode;
    ASSERT_TRUE(found->has_value()) << std::oct << mode;
    EXPECT_EQ((*found)->stored.token, "t-1");
  }

  // A folder of another user (only root can make one here).
  if (::geteuid() == 0) {
    // Run as root, the folder is handed to another user id, which must also fail as Io, and is
    // then given back to root.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto foreign = forge::accounts::token(dir_.path(), "ghe.test");
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind(), forge::ForgeError::Kind::Io);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }

  // The next save makes the folder private again, and the token is found.
  fs::permissions(folder, fs::perms(0777));
  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "octo", std::nullopt}, "t-2"));
  auto again = forge::accounts::token(dir_.path(), "ghe.test");
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->stored.token, "t-2");
}

// Reads through the memory: the file is read again whenever its stamp changed, and what was
// kept is answered (without reading) while it did not.
TEST_F(ForgeAccounts, ARememberedAccountIsReadAgainOnceItsFileChanged) {
  // The memory passed to token; entries are kept by path with a file stamp.
  forge::accounts::Remembered remembered;
  const fs::path file = dir_ / "forge" / "ghe.test.json";
  // Reads through the memory and maps "no account" to "none", so each step compares one string.
  const auto token_of = [&] {
    auto found = forge::accounts::token(dir_.path(), "ghe.test", remembered);
    EXPECT_TRUE(found.has_value());
    return found && *found ? (*found)->stored.token : std::string("none");
  };
  EXPECT_EQ(token_of(), "none");
  put("ghe.test.json", account_text("github", "octo", "null", "t-1"));
  EXPECT_EQ(token_of(), "t-1") << "an account that appears";

  // Once settled, the kept account is what the file held under that stamp...
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms, for up to 30 seconds, until os::settled reports the file's stamp as settled
  // at the current time.
  while (!os::settled(*os::stamp_of(file), std::chrono::system_clock::now()) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const os::FileStamp stamp = *os::stamp_of(file);
  // Plants a different token under the current stamp. Getting "kept" back shows the file was not
  // read.
  remembered.remember(file, stamp, true, Found{"ghe.test", Stored{ForgeKind::github, "octo", std::nullopt, "kept"}});
  EXPECT_EQ(token_of(), "kept");

  // ...and any write shows: the same length in place, a replacement by a save, a removal.
  put("ghe.test.json", account_text("github", "octo", "null", "t-2"));
  // A rewrite of the same length is still noticed, and t-2 is read from the file instead of the
  // kept entry.
  EXPECT_EQ(token_of(), "t-2");
  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "octo", std::nullopt}, "t-3"));
  EXPECT_EQ(token_of(), "t-3");
  ASSERT_TRUE(forge::accounts::remove(dir_.path(), "ghe.test"));
  // After removal, the remembered entry is no longer answered.
  EXPECT_EQ(token_of(), "none");

  // The checks of the plain read come first.
  fs::permissions(dir_ / "forge", fs::perms(0777));
  // Neither a folder others can write nor a refused host is answered from the memory; both calls
  // fail.
  EXPECT_FALSE(forge::accounts::token(dir_.path(), "ghe.test", remembered).has_value());
  EXPECT_FALSE(forge::accounts::token(dir_.path(), "GHE.test", remembered).has_value());
}

// A token of max_file_bytes alone makes the file exceed the bound, so save fails with Io and
// writes nothing.
TEST_F(ForgeAccounts, AnAccountTooLargeToReadBackIsNeverWritten) {
  const fs::path file = dir_ / "forge" / "ghe.test.json";
  const std::string huge(forge::accounts::max_file_bytes, 't');
  auto refused = forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "octo", std::nullopt}, huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), forge::ForgeError::Kind::Io);
  EXPECT_FALSE(fs::exists(file));

  // A forge that answers with an enormous e-mail address leaves the stored account as it was.
  ASSERT_TRUE(forge::accounts::save(dir_.path(), {"ghe.test", ForgeKind::github, "octo", std::nullopt}, "t-1"));
  const std::string before = os_test::read_text(file);
  // An e-mail that is too large fails the same way, and the file keeps its earlier bytes.
  auto updated = forge::accounts::update_identity(dir_.path(), "ghe.test", "t-1", "octo", huge + "@x.y");
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind(), forge::ForgeError::Kind::Io);
  EXPECT_EQ(os_test::read_text(file), before);
}

// Each forge's rule for user names, and nothing a window could take for something else.
TEST(ForgeLogins, EachForgesRule) {
  struct Case {
    std::string login;
    bool github;
    bool gitlab;
  };
  // GitHub accepts up to 39 characters and refuses a leading hyphen or any dot. GitLab accepts
  // inner dots and up to 255 characters. Both refuse spaces, control bytes, escape sequences,
  // non-ASCII text, semicolons and slashes.
  const std::vector<Case> cases = {
      {"octo", true, true},
      {"Octo-Cat_acme", true, true},
      {"a", true, true},
      {std::string(39, 'a'), true, true},
      {std::string(40, 'a'), false, true},
      {std::string(255, 'a'), false, true},
      {std::string(256, 'a'), false, false},
      {"legacy--name-", true, true},
      {"-lead", false, false},
      {"_lead", true, true},
      {"first.last", false, true},
      {".lead", false, false},
      {"", false, false},
      {"with space", false, false},
      {"tab\t", false, false},
      {std::string("nul\0", 4), false, false},
      {"ann\x1b]0;PWNED\x07", false, false},
      {"caf\xC3\xA9", false, false},
      {"rtl\u202Eoverride", false, false},
      {"semi;colon", false, false},
      {"slash/name", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forge::accounts::valid_login(ForgeKind::github, c.login), c.github) << c.login;
    EXPECT_EQ(forge::accounts::valid_login(ForgeKind::gitlab, c.login), c.gitlab) << c.login;
  }
  // The login is checked before the data directory is touched, so "/nonexistent" never matters.
  // The error is Invalid and names the host.
  auto refused = forge::accounts::save("/nonexistent", {"ghe.test", ForgeKind::github, "-x", std::nullopt}, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), forge::ForgeError::Kind::Invalid);
  EXPECT_EQ(refused.error().message(), "ghe.test gave a login that is not valid.");
}

TEST(ForgeAccountPaths, OneFilePerHostInTheForgeFolder) {
  // path_for joins the data directory, "forge" and the host plus ".json".
  EXPECT_EQ(forge::accounts::path_for("/data", "a-b.c"), fs::path("/data/forge/a-b.c.json"));
  // Reading a file that does not exist gives an empty optional rather than an error.
  EXPECT_EQ(forge::accounts::read("/nonexistent/forge/h.json"), std::nullopt);
}

}  // namespace

}  // namespace forge_accounts_test
