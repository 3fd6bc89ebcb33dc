// The quota service's accounts and their file: what opening makes of the file, how storing and
// disabling change list and file, the private modes, a file that is never silently replaced, and
// disabling that waits its turn behind a refresh.

#include "agent/quota/quota.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/quota/accounts_file.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/quota_inner.hpp"
#include "http/client.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"

namespace agent::quota {
namespace agent_quota_quota_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::QuotaAccount;
using model::QuotaProvider;
using model::QuotaStatus;

// A codex account with only id and status set, so two such accounts are equal when their id and
// status match.
QuotaAccount account_of(std::string id, QuotaStatus status = QuotaStatus::ready) {
  return {.instance_id = std::move(id), .provider = QuotaProvider::codex, .status = status};
}

// Keeps the permission bits plus setuid, setgid and sticky, so the 0700 and 0600 checks fail on
// any extra bit. A failed stat records a failure and leaves the zeroed mode.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs disable on the runtime and reports through pointers, so the test thread can poll done
// without blocking. The Quota is taken by value, so the coroutine has its own copy while it waits.
boost::asio::awaitable<void> disable_into(Quota quota, std::string id, std::expected<void, std::string>* out,
                                          std::atomic<bool>* done) {
  auto disabling = quota.disable(std::move(id));
  auto result = co_await std::move(disabling);
  *out = std::move(result);
  // Stored after the result, so a thread that sees done set to true also sees the outcome.
  done->store(true);
}

// Each test gets a new data folder, a clock moved by hand, and its own runtime. The clock's time
// names a set-aside file.
class QuotaService : public testing::Test {
 protected:
  // Each open reads the accounts file again, so a second Quota shows what reached disk rather than
  // what another one holds in memory.
  Quota open() { return Quota::open(data.path(), client, runtime, {.clock = clock}); }
  fs::path file() const { return file_path(data.path()); }
  std::string file_text() const { return os_test::read_text(file()); }
  void write_file(const std::string& text) const {
    fs::create_directories(file().parent_path());
    os_test::write_text(file(), text);
  }
  void save_login(const std::string& id) const {
    // Only the access token is set; these tests check whether a login is removed or kept, not what
    // it contains.
    ASSERT_TRUE(credentials::save(data.path(), id, {.access_token = credentials::Secret("t")}));
  }
  bool has_login(const std::string& id) const {
    // Logins are kept as <id>.json under agent/quota/credentials in the data folder.
    return fs::exists(data.path() / "agent" / "quota" / "credentials" / (id + ".json"));
  }
  std::expected<void, std::string> disable(const Quota& quota, std::string id) {
    // Blocks the test thread until the disable coroutine ends.
    return runtime.block_on(quota.disable(std::move(id)));
  }

  os_test::TempDir data;
  base::ManualClock clock;
  runtime::Runtime runtime;
  std::shared_ptr<const http::Client> client = std::make_shared<const http::Client>();
};

TEST_F(QuotaService, NoFileMeansNoAccountsAndNothingWrittenUntilAChange) {
  const Quota quota = open();
  EXPECT_TRUE(quota.accounts().empty());
  // Opening creates not even the folder.
  EXPECT_FALSE(fs::exists(file().parent_path()));

  ASSERT_TRUE(quota.store(account_of("a")));
  // Two-space indentation, keys in field order, empty fields left out, and no trailing newline.
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"instanceId\": \"a\",\n"
            "      \"provider\": \"codex\",\n"
            "      \"status\": \"ready\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Only the owner may enter the folder, and only the owner may read and write the file.
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  // The write goes through a .tmp file beside the accounts file, and none is left afterwards.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(QuotaService, TheFileHoldsEveryFieldInItsOrderAndReadsBack) {
  QuotaAccount full{
      .instance_id = "inst",
      .provider = QuotaProvider::claude,
      .status = QuotaStatus::stale,
      .identity = model::QuotaIdentity{.display_name = "a@x.io", .plan = "Max 5x"},
      .cli_identity = model::QuotaCliIdentity{.email = "a@x.io", .checked_at_ms = 5},
      .windows = {{.key = "five_hour", .label = "Session (5h)", .used_percent = 12},
                  {.key = "extra_usage",
                   .label = "Extra usage",
                   .used_percent = 25.5,
                   .resets_at = "2024-05-01T12:00:00+00:00",
                   .unlimited = true,
                   .amount = model::QuotaAmount{.used = 12.5, .total = 50, .unit = "USD"},
                   .paid = true}},
      .updated_at_ms = 7,
      .last_error = "Anthropic could not be reached.",
  };
  QuotaAccount bare = account_of("bare", QuotaStatus::needs_login);
  // An identity that is present but empty is still written, as {}, unlike one that is absent.
  bare.identity = model::QuotaIdentity{};
  ASSERT_TRUE(save(data.path(), {full, bare}));
  // usedPercent and total carry a fraction even when whole, while updatedAtMs and checkedAtMs are
  // written as integers.
  EXPECT_EQ(file_text(), R"json({
  "accounts": [
    {
      "instanceId": "inst",
      "provider": "claude",
      "status": "stale",
      "identity": {
        "displayName": "a@x.io",
        "plan": "Max 5x"
      },
      "cliIdentity": {
        "email": "a@x.io",
        "checkedAtMs": 5
      },
      "windows": [
        {
          "key": "five_hour",
          "label": "Session (5h)",
          "usedPercent": 12.0
        },
        {
          "key": "extra_usage",
          "label": "Extra usage",
          "usedPercent": 25.5,
          "resetsAt": "2024-05-01T12:00:00+00:00",
          "unlimited": true,
          "amount": {
            "used": 12.5,
            "total": 50.0,
            "unit": "USD"
          },
          "paid": true
        }
      ],
      "updatedAtMs": 7,
      "lastError": "Anthropic could not be reached."
    },
    {
      "instanceId": "bare",
      "provider": "codex",
      "status": "needs_login",
      "identity": {}
    }
  ]
})json");
  // Reading the file back gives both accounts, equal field for field.
  EXPECT_EQ(open().accounts(), (std::vector<QuotaAccount>{full, bare}));
}

TEST_F(QuotaService, AnUnreadableFileIsMovedAsideNeverReplaced) {
  // Each text fails in its own way: not JSON, an unknown status or provider, a repeated key, a
  // missing field, an incomplete window, a negative time, accounts of the wrong type or missing,
  // or a top level that is not an object. Any one of these sets the whole file aside, and no
  // account is kept from it.
  const char* texts[] = {
      "not json",
      R"({"accounts": [{"instanceId": "a", "provider": "codex", "status": "sleeping"}]})",
      R"({"accounts": [{"instanceId": "a", "provider": "gemini", "status": "ready"}]})",
      R"({"accounts": [{"instanceId": "a", "instanceId": "b", "provider": "codex", "status": "ready"}]})",
      R"({"accounts": [{"instanceId": "a", "provider": "codex"}]})",
      R"({"accounts": [{"instanceId": "a", "provider": "codex", "status": "ready", "windows": [{"key": "k"}]}]})",
      R"({"accounts": [{"instanceId": "a", "provider": "codex", "status": "ready", "updatedAtMs": -1}]})",
      R"({"accounts": ["a"]})",
      R"({"accounts": {}})",
      R"({"other": []})",
      R"([])",
  };
  // The set-aside name is the file name plus ".bad-" and the clock's epoch milliseconds.
  const fs::path aside = file().string() + ".bad-1704067200000";  // the clock's time in milliseconds
  for (const char* text : texts) {
    write_file(text);
    const Quota quota = open();
    EXPECT_TRUE(quota.accounts().empty()) << text;
    EXPECT_EQ(quota.set_aside(), aside) << text;
    EXPECT_EQ(os_test::read_text(aside), text);
    // The broken file is moved, not copied, so the next store starts a new file instead of writing
    // over it.
    EXPECT_FALSE(fs::exists(file())) << text;

    ASSERT_TRUE(quota.store(account_of("new")));
    EXPECT_EQ(open().accounts(), std::vector{account_of("new")}) << text;
    // Removed so the next round can move its file to the same name.
    fs::remove(aside);
  }
}

TEST_F(QuotaService, AFileThatCannotBeMovedAsideIsKeptAndWritesAreRefused) {
  const std::string broken = R"({"accounts": [{"instanceId": "a"}]})";
  write_file(broken);
  // A file already at the set-aside name blocks the move.
  const fs::path taken = file().string() + ".bad-1704067200000";
  os_test::write_text(taken, "an earlier one");
  const Quota quota = open();
  EXPECT_EQ(quota.set_aside(), std::nullopt);

  const auto stored = quota.store(account_of("b"));
  ASSERT_FALSE(stored);
  // While the unreadable file stays in place, every write is refused, by store and disable alike,
  // and neither file changes.
  EXPECT_NE(stored.error().find("could not be read"), std::string::npos) << stored.error();
  EXPECT_FALSE(runtime.block_on(quota.disable("b")));
  EXPECT_EQ(file_text(), broken);
  EXPECT_EQ(os_test::read_text(taken), "an earlier one");
}

TEST_F(QuotaService, MismatchedAccountsAreDroppedWithTheirLogins) {
  save_login("gone");
  save_login("kept");
  // "later" is a key the reader does not know, and it is accepted.
  const std::string text = R"({"accounts": [
    {"instanceId": "gone", "provider": "codex", "status": "ready", "accountMatch": "mismatched"},
    {"instanceId": "kept", "provider": "codex", "status": "ready", "accountMatch": "matched", "later": 1}
  ]})";
  write_file(text);
  const Quota quota = open();
  // The mismatched account is dropped along with its login, and at opening the file is rewritten
  // without that account and without any accountMatch marks.
  EXPECT_EQ(quota.accounts(), std::vector{account_of("kept")});
  EXPECT_FALSE(has_login("gone"));
  EXPECT_TRUE(has_login("kept"));
  EXPECT_EQ(file_text(), accounts_text({account_of("kept")}));

  // Without a mismatched account nothing is written at opening; other marks go at the next write.
  const std::string unmarked = R"({"accounts": [{"instanceId": "k", "provider": "codex", "status": "ready",
                                                 "accountMatch": "matched"}]})";
  write_file(unmarked);
  const Quota again = open();
  EXPECT_EQ(file_text(), unmarked);
  ASSERT_TRUE(again.store(account_of("k", QuotaStatus::error)));
  EXPECT_EQ(file_text(), accounts_text({account_of("k", QuotaStatus::error)}));
}

TEST_F(QuotaService, StoreReplacesTheFirstAccountOfAnInstanceAndDisableRemovesAll) {
  // Two accounts share instance a, and the file keeps them in their order.
  write_file(accounts_text({account_of("a"), account_of("b"), account_of("a", QuotaStatus::stale)}));
  const Quota quota = open();
  // account() gives the first account of the instance; an unknown id gives none.
  EXPECT_EQ(quota.account("a"), account_of("a"));
  EXPECT_EQ(quota.account("z"), std::nullopt);

  // A store replaces the first account of a in place and leaves the second. An instance with no
  // account is appended at the end.
  ASSERT_TRUE(quota.store(account_of("a", QuotaStatus::error)));
  ASSERT_TRUE(quota.store(account_of("c")));
  const std::vector<QuotaAccount> expected{account_of("a", QuotaStatus::error), account_of("b"),
                                           account_of("a", QuotaStatus::stale), account_of("c")};
  EXPECT_EQ(quota.accounts(), expected);
  EXPECT_EQ(open().accounts(), expected);

  save_login("a");
  // Disabling removes every account of the instance, and its login.
  ASSERT_TRUE(disable(quota, "a"));
  EXPECT_EQ(quota.accounts(), (std::vector{account_of("b"), account_of("c")}));
  EXPECT_FALSE(has_login("a"));
  ASSERT_TRUE(disable(quota, "b"));
  ASSERT_TRUE(disable(quota, "c"));
  // An empty list is still written; the file is not removed.
  EXPECT_EQ(file_text(), "{\n  \"accounts\": []\n}");
}

TEST_F(QuotaService, DisableRefusesBeforeTouchingAccounts) {
  const Quota quota = open();
  ASSERT_TRUE(quota.store(account_of("a")));
  const std::string before = file_text();

  // An id that holds a path part is refused with the credentials text before the list is touched.
  EXPECT_EQ(disable(quota, "../a"), std::unexpected(std::string(credentials::invalid_id)));
  // The login cannot be removed: a folder stands in its place.
  fs::create_directories(data.path() / "agent" / "quota" / "credentials" / "a.json" / "x");
  // Removing the login fails here, so the account stays and the file is unchanged: the login is
  // removed before the account.
  EXPECT_EQ(disable(quota, "a"), std::unexpected(std::string(credentials::not_removed)));
  EXPECT_EQ(quota.accounts(), std::vector{account_of("a")});
  EXPECT_EQ(file_text(), before);

  // An instance without an account: success, and the file is written as it was.
  fs::remove(file());
  // Disabling an instance with no account succeeds and still writes the file.
  ASSERT_TRUE(disable(quota, "other"));
  EXPECT_EQ(file_text(), before);
}

TEST_F(QuotaService, AFailedWriteKeepsTheChangeInMemory) {
  const Quota quota = open();
  // A folder where the temporary file should go makes the write fail.
  fs::create_directories(file().string() + ".tmp/x");
  ASSERT_FALSE(quota.store(account_of("a")));
  // The store reports failure, but memory already holds the new account, so memory and disk differ
  // until a later write.
  EXPECT_EQ(quota.accounts(), std::vector{account_of("a")});
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(QuotaService, DisableWaitsForTheRefreshLockAndEndsTheInstancesSignIns) {
  const Quota quota = open();
  ASSERT_TRUE(quota.store(account_of("a")));
  std::vector<std::string> ended;
  // The hook records each instance whose sign-ins the disable ends.
  quota.inner()->end_sign_ins = [&](std::string_view id) { ended.emplace_back(id); };

  // The test holds the refresh lock as a running refresh would.
  auto refresh = runtime.block_on(quota.inner()->refresh_lock.lock());
  std::expected<void, std::string> result = std::unexpected(std::string("not run"));
  std::atomic<bool> done = false;
  runtime.spawn(disable_into(quota, "a", &result, &done));
  // The spawned disable has 100 ms to reach the lock, and it must still be waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(quota.accounts(), std::vector{account_of("a")});  // readers do not wait for the lock

  // Dropping the guard releases the lock.
  refresh = {};
  // Polls for up to about 5 s.
  for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done.load());
  EXPECT_TRUE(result);
  EXPECT_EQ(ended, std::vector<std::string>{"a"});
  EXPECT_TRUE(quota.accounts().empty());
}

}  // namespace
}  // namespace agent_quota_quota_test
}  // namespace agent::quota
