// Agent records read from the data folder: what counts, what marks the scan incomplete, and the
// bounds on a folder that holds too much or the wrong kind of entry.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/temp_dir.hpp"
#include "workspace/activity.hpp"
#include "workspace/activity_support.hpp"

namespace workspace::activity {
namespace workspace_activity_records_test {
namespace {

namespace fs = std::filesystem;
using activity_test::record_text;
using activity_test::write_bytes;

constexpr std::uint64_t now = 1'700'000'000'000;

class AgentRecords : public ::testing::Test {
 protected:
  AgentRecords() {
    fs::create_directories(repo_ / "src" / "deep");
    fs::create_directories(nested_ / "app");
    fs::create_directories(outside_);
    fs::create_directories(folder_);
  }

  Agents read() const { return read_agents(data_, worktrees_, now); }
  std::string record(std::string_view session, const fs::path& path = {}, std::uint64_t observed_at = now,
                     std::string_view provider = "claude") const {
    return record_text(session, provider, (path.empty() ? repo_ : path).string(), "working", observed_at);
  }
  void write(const std::string& name, std::string_view bytes) const { write_bytes(folder_ / name, bytes); }
  void clear() const {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }

  os_test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path folder_ = data_ / "agent-activity";
  fs::path repo_ = dir_ / "repo";
  fs::path nested_ = repo_ / "nested";
  fs::path outside_ = dir_ / "outside";
  std::vector<fs::path> worktrees_{repo_, nested_};
};

// One entry in an otherwise empty folder, and what reading it gives.
struct EntryCase {
  const char* name;
  std::function<void()> make;
  std::optional<fs::path> counted_for;  // the worktree the record is reported with; none: not reported
  bool incomplete = false;
};

TEST_F(AgentRecords, EachEntryCountsOrIsPassedOverOrMarksTheScanIncomplete) {
  std::string padded = record("pad");
  padded.insert(padded.size() - 1, std::string(max_record_bytes - padded.size(), ' '));
  std::string too_large = record("pad");
  too_large.insert(too_large.size() - 1, std::string(9000 - too_large.size(), ' '));

  const std::vector<EntryCase> cases{
      {"a record of a worktree", [&] { write("a.json", record("s1")); }, repo_},
      {"other keys are ignored",
       [&] {
         write("a.json", R"({"model":"opus","sessionId":"s1","provider":"claude","worktreePath":")" + repo_.string() +
                             R"(","phase":"idle","observedAt":)" + std::to_string(now) + R"(,"extra":[1,{"x":null}]})");
       },
       repo_},
      {"white space around the object", [&] { write("a.json", "\n  " + record("s1") + " \n\t"); }, repo_},
      {"another provider", [&] { write("a.json", record("s1", {}, now, "codex")); }, std::nullopt},
      {"observed exactly 24 hours ago", [&] { write("a.json", record("s1", {}, now - max_record_age_ms)); }, repo_},
      {"observed one millisecond earlier", [&] { write("a.json", record("s1", {}, now - max_record_age_ms - 1)); },
       std::nullopt},
      {"observed one millisecond in the future", [&] { write("a.json", record("s1", {}, now + 1)); }, std::nullopt},
      {"observed at 0", [&] { write("a.json", record("s1", {}, 0)); }, std::nullopt},
      {"an empty session id", [&] { write("a.json", record("")); }, std::nullopt},
      {"a session id of 200 bytes", [&] { write("a.json", record(std::string(200, 'x'))); }, repo_},
      {"a session id of 201 bytes", [&] { write("a.json", record(std::string(201, 'x'))); }, std::nullopt},
      {"a session id with U+0001", [&] { write("a.json", record("a\\u0001b")); }, std::nullopt},
      {"a session id with U+001F", [&] { write("a.json", record("a\\u001fb")); }, std::nullopt},
      {"a session id with DEL", [&] { write("a.json", record("a\\u007fb")); }, std::nullopt},
      {"a session id with U+0085", [&] { write("a.json", record("a\\u0085b")); }, std::nullopt},
      {"a session id with U+009F", [&] { write("a.json", record("a\\u009fb")); }, std::nullopt},
      {"a session id with U+00A0 and other text", [&] { write("a.json", record("a\\u00a0\xC3\xA9")); }, repo_},
      {"a subfolder of a worktree", [&] { write("a.json", record("s1", repo_ / "src" / "deep")); }, repo_},
      {"a worktree nested in another", [&] { write("a.json", record("s1", nested_ / "app")); }, nested_},
      {"a path with dot-dot parts", [&] { write("a.json", record("s1", nested_ / ".." / "src")); }, repo_},
      {"a link into a worktree",
       [&] {
         fs::create_directory_symlink(repo_ / "src", outside_ / "link");
         write("a.json", record("s1", outside_ / "link"));
       },
       repo_},
      {"a folder outside every worktree", [&] { write("a.json", record("s1", outside_)); }, std::nullopt},
      {"a folder beside a worktree with a longer name",
       [&] {
         fs::create_directories(dir_ / "repo2");
         write("a.json", record("s1", dir_ / "repo2"));
       },
       std::nullopt},
      {"a folder that does not exist", [&] { write("a.json", record("s1", repo_ / "gone")); }, std::nullopt},
      {"a relative path", [&] { write("a.json", record_text("s1", "claude", ".", "working", now)); }, std::nullopt},
      {"a path holding NUL",
       [&] { write("a.json", record_text("s1", "claude", repo_.string() + "\\u0000/x", "working", now)); },
       std::nullopt},
      {"a file of exactly 8192 bytes", [&] { write("a.json", padded); }, repo_},
      {"a file of 9000 bytes", [&] { write("a.json", too_large); }, std::nullopt, true},
      {"an empty file", [&] { write("a.json", ""); }, std::nullopt, true},
      {"broken JSON", [&] { write("a.json", record("s1").substr(0, 30)); }, std::nullopt, true},
      {"a key given twice",
       [&] {
         std::string text = record("s1");
         text.insert(1, R"("provider":"claude",)");
         write("a.json", text);
       },
       std::nullopt, true},
      {"a missing key", [&] { write("a.json", R"({"sessionId":"s1","provider":"claude","phase":"idle","observedAt":1})"); },
       std::nullopt, true},
      {"observedAt as a string",
       [&] {
         write("a.json", R"({"sessionId":"s1","provider":"claude","worktreePath":")" + repo_.string() +
                             R"(","phase":"idle","observedAt":"1"})");
       },
       std::nullopt, true},
      {"observedAt as a fraction",
       [&] {
         write("a.json", R"({"sessionId":"s1","provider":"claude","worktreePath":")" + repo_.string() +
                             R"(","phase":"idle","observedAt":1700000000000.5})");
       },
       std::nullopt, true},
      {"observedAt negative",
       [&] {
         write("a.json", R"({"sessionId":"s1","provider":"claude","worktreePath":")" + repo_.string() +
                             R"(","phase":"idle","observedAt":-1})");
       },
       std::nullopt, true},
      {"an unknown phase", [&] { write("a.json", record_text("s1", "claude", repo_.string(), "sleeping", now)); },
       std::nullopt, true},
      {"text after the object", [&] { write("a.json", record("s1") + "x"); }, std::nullopt, true},
      {"two objects", [&] { write("a.json", record("s1") + record("s2")); }, std::nullopt, true},
      {"the fields as an array",
       [&] { write("a.json", R"(["s1","claude",")" + repo_.string() + R"(","idle",)" + std::to_string(now) + "]"); },
       std::nullopt, true},
      {"invalid UTF-8", [&] { write("a.json", record("s\xFF")); }, std::nullopt, true},
      {"a link to a valid record",
       [&] {
         write_bytes(outside_ / "real.json", record("s1"));
         fs::create_symlink(outside_ / "real.json", folder_ / "a.json");
       },
       std::nullopt, true},
      {"a dangling link", [&] { fs::create_symlink(outside_ / "missing.json", folder_ / "a.json"); }, std::nullopt,
       true},
      {"a folder named like a record", [&] { fs::create_directory(folder_ / "a.json"); }, std::nullopt, true},
      {"another extension", [&] { write("a.txt", "not json"); }, std::nullopt},
      {"a name that only begins with a dot", [&] { write(".json", "not json"); }, std::nullopt},
      {"an extension in capitals", [&] { write("a.JSON", "not json"); }, std::nullopt},
      {"a backup of a record", [&] { write("a.json.bak", "not json"); }, std::nullopt},
      {"a name without a dot", [&] { write("json", "not json"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    clear();
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    c.make();
    const Agents got = read();
    EXPECT_EQ(got.incomplete, c.incomplete) << c.name;
    if (c.counted_for) {
      ASSERT_EQ(got.records.size(), 1u) << c.name;
      EXPECT_EQ(got.records[0].worktree_path, c.counted_for->string()) << c.name;
    } else {
      EXPECT_TRUE(got.records.empty()) << c.name;
    }
  }
}

TEST_F(AgentRecords, AReportedRecordKeepsItsValuesAndNamesItsWorktree) {
  write("a.json", record_text("session-7", "claude", (repo_ / "src").string(), "waiting", now - 5));
  const Agents got = read();
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0], (model::AgentActivity{.session_id = "session-7",
                                                  .provider = "claude",
                                                  .worktree_path = repo_.string(),
                                                  .phase = model::AgentPhase::waiting,
                                                  .observed_at = now - 5}));
  EXPECT_FALSE(got.incomplete);
}

TEST_F(AgentRecords, TheFolderItselfMissingOrWrong) {
  fs::remove_all(folder_);
  Agents got = read();
  EXPECT_TRUE(got.records.empty());
  EXPECT_FALSE(got.incomplete) << "no folder: nothing has reported yet";

  fs::remove_all(data_);
  got = read();
  EXPECT_FALSE(got.incomplete) << "no data folder either";

  fs::create_directories(data_);
  write_bytes(folder_, "a file where the folder belongs");
  got = read();
  EXPECT_TRUE(got.records.empty());
  EXPECT_TRUE(got.incomplete);

  fs::remove(folder_);
  fs::create_directories(outside_ / "records");
  write_bytes(outside_ / "records" / "a.json", record("s1"));
  fs::create_directory_symlink(outside_ / "records", folder_);
  got = read();
  EXPECT_EQ(got.records.size(), 1u) << "the folder itself may be a link";
  EXPECT_FALSE(got.incomplete);
}

TEST_F(AgentRecords, AFifoNamedLikeARecordHangsNothing) {
  ASSERT_EQ(::mkfifo((folder_ / "a.json").c_str(), 0600), 0);
  write("b.json", record("s1"));
  auto reading = std::async(std::launch::async, [this] { return read(); });
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the stuck reader go before failing.
    const int writer = ::open((folder_ / "a.json").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "reading a FIFO named like a record blocked";
  }
  const Agents got = reading.get();
  EXPECT_TRUE(got.incomplete);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].session_id, "s1");
}

TEST_F(AgentRecords, AtMost256EntriesAreLookedAt) {
  for (int i = 0; i < 256; ++i) write(fmt::format("r{:03}.json", i), record(fmt::format("s{}", i)));
  Agents got = read();
  EXPECT_EQ(got.records.size(), 256u);
  EXPECT_FALSE(got.incomplete);

  // Every entry counts towards the bound, whatever its name.
  write("notes.txt", "x");
  got = read();
  EXPECT_EQ(got.records.size(), 255u);
  EXPECT_TRUE(got.incomplete);

  for (int i = 256; i < 300; ++i) write(fmt::format("r{:03}.json", i), record(fmt::format("s{}", i)));
  fs::remove(folder_ / "notes.txt");
  got = read();
  EXPECT_EQ(got.records.size(), 256u);
  EXPECT_TRUE(got.incomplete);
}

// The names in the folder in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

TEST_F(AgentRecords, NewestFirstAndTiesInListingOrder) {
  const std::vector<std::uint64_t> times{now - 10, now - 30, now - 20, now - 30, now - 10, now - 20, now};
  for (std::size_t i = 0; i < times.size(); ++i)
    write(fmt::format("{}.json", i), record(fmt::format("session-{}", i), {}, times[i]));
  // One session reporting twice is reported twice.
  write("again.json", record("session-0", repo_ / "src", now - 15));

  std::vector<std::pair<std::uint64_t, std::string>> expected;
  for (const auto& name : listing_order(folder_)) {
    const std::string stem = name.substr(0, name.size() - 5);
    if (stem == "again")
      expected.emplace_back(now - 15, "session-0");
    else
      expected.emplace_back(times[std::stoul(stem)], "session-" + stem);
  }
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  const Agents got = read();
  EXPECT_FALSE(got.incomplete);
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& record : got.records) order.emplace_back(record.observed_at, record.session_id);
  EXPECT_EQ(order, expected);
}

TEST_F(AgentRecords, GoodRecordsStayBesideBadOnes) {
  write("good.json", record("good"));
  write("broken.json", "{");
  write("old.json", record("old", {}, now - max_record_age_ms - 1));
  write("elsewhere.json", record("elsewhere", outside_));
  const Agents got = read();
  EXPECT_TRUE(got.incomplete);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].session_id, "good");
}

}  // namespace
}  // namespace workspace_activity_records_test
}  // namespace workspace::activity
