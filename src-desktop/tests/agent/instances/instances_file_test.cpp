/*
 * Tests reading and writing <root>/agent/instances.json and the InstanceStore built on it. load
 * merges the stored records into builtin() and returns the plain built-ins for anything it cannot
 * read, without touching the file. save writes only the records that differ from the built-ins or
 * are the user's own. InstanceStore::open moves an unreadable file or folder aside once, and
 * update runs a callback on a copy of the list and then saves. A store whose set-aside failed
 * refuses to save but keeps its change in memory. Copies of a store share one list, and their
 * updates are serialized.
 */
#include "agent/instances/instances_file.hpp"
#include "support/agent_error.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/instances/instances.hpp"
#include "os/temp_dir.hpp"
#include "base/clock.hpp"

namespace agent::instances {
namespace agent_instances_instances_file_test {
namespace {

namespace fs = std::filesystem;
using model::AgentHarness;
using model::AgentInstance;
using os_test::read_text;
using os_test::write_text;

class InstancesFileTest : public ::testing::Test {
 protected:
  // Every test uses this one path under its own temporary root, <root>/agent/instances.json.
  fs::path file() const { return tmp / "agent" / "instances.json"; }
  void store_text(const std::string& text) {
    fs::create_directories(tmp / "agent");
    write_text(file(), text);
  }
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp / "agent"))
      if (entry.path().filename().string().starts_with("instances.json.bad-")) found.push_back(entry.path());
    return found;
  }

  os_test::TempDir tmp;
  // A clock passed to InstanceStore::open, so the tests can expect one exact set-aside file name.
  base::ManualClock clock;
};

// A user record on the acp harness: enabled, not built in, with no executable or configuration
// folder.
AgentInstance user_acp(std::string id) {
  return AgentInstance{std::move(id), AgentHarness::acp, "Gemini", {}, {}, {"gemini", "--experimental-acp"}, true,
                       false};
}

// Any flaw anywhere gives the full built-in list, never a partly read one: a bad second record, a
// repeated key, trailing text or invalid UTF-8 all count.
TEST_F(InstancesFileTest, WhatFailsToReadGivesTheBuiltins) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"empty", ""},
      {"empty object", "{}"},
      {"record without harness", R"({"instances":[{"id":"x","displayName":"X","enabled":true}]})"},
      {"second record bad", R"({"instances":[{"id":"x","harness":"acp","displayName":"X","enabled":true},1]})"},
      {"repeated key", R"({"instances":[],"instances":[]})"},
      {"text after the object", R"({"instances":[]} x)"},
      {"an array", "[]"},
      {"not UTF-8", "{\"instances\":[{\"id\":\"\xff\",\"harness\":\"acp\",\"displayName\":\"X\",\"enabled\":true}]}"},
  };
  // Checked before the loop first writes a file, so the missing-file case is really missing.
  EXPECT_EQ(load(tmp.path()), builtin()) << "no file";
  for (const auto& [name, text] : cases) {
    store_text(text);
    EXPECT_EQ(load(tmp.path()), builtin()) << name;
    // load never rewrites the file or moves it aside; only InstanceStore::open does that.
    EXPECT_EQ(read_text(file()), text) << name << ": load only reads";
  }
}

// The stored "cursor" record replaces the built-in at index 2 in place and keeps it marked built
// in. The repeated id "mine" keeps its last record, "Mine again" with command b. A "builtin": true
// written in the file does not make a user record built in, and the unknown key "other" is
// ignored.
TEST_F(InstancesFileTest, StoredRecordsMergeWithTheBuiltins) {
  store_text(R"({"other": 1, "instances": [
    {"id": "mine", "harness": "acp", "displayName": "Mine", "acpCommand": ["a"], "enabled": true, "builtin": true},
    {"id": "cursor", "harness": "acp", "displayName": "Cursor", "acpCommand": ["cursor-agent", "acp"], "enabled": false},
    {"id": "mine", "harness": "acp", "displayName": "Mine again", "acpCommand": ["b"], "enabled": true, "builtin": true}
  ]})");
  auto expected = builtin();
  expected[2].enabled = false;  // replaced in place, still built in
  expected.push_back(AgentInstance{"mine", AgentHarness::acp, "Mine again", {}, {}, {"b"}, true, false});
  EXPECT_EQ(load(tmp.path()), expected);
}

TEST_F(InstancesFileTest, SavesTheChangedAndTheUsersRecordsIndented) {
  // An unchanged built-in list saves as an empty array, because only differences from builtin()
  // are stored.
  ASSERT_TRUE(save(tmp.path(), builtin()));
  EXPECT_EQ(read_text(file()), "{\n  \"instances\": []\n}");

  auto list = builtin();
  // The changed built-in is saved with its builtin flag and no empty fields. On user records,
  // absent optionals and an empty acpCommand are left out, and quotes in names are escaped.
  list[0].enabled = false;
  list.push_back(AgentInstance{"acp-x-1", AgentHarness::acp, "Say \"hi\"", "/opt/x", std::nullopt, {"x", "acp"}, true,
                               false});
  list.push_back(AgentInstance{"claude-work", AgentHarness::claude, "Work", std::nullopt, "~/.claude-work", {}, true,
                               false});
  ASSERT_TRUE(save(tmp.path(), list));
  EXPECT_EQ(read_text(file()), R"({
  "instances": [
    {
      "id": "codex",
      "harness": "codex",
      "displayName": "Codex",
      "enabled": false,
      "builtin": true
    },
    {
      "id": "acp-x-1",
      "harness": "acp",
      "displayName": "Say \"hi\"",
      "executable": "/opt/x",
      "acpCommand": [
        "x",
        "acp"
      ],
      "enabled": true
    },
    {
      "id": "claude-work",
      "harness": "claude",
      "displayName": "Work",
      "configDir": "~/.claude-work",
      "enabled": true
    }
  ]
})");
  // Saving and loading again gives back the same list, order included.
  EXPECT_EQ(load(tmp.path()), list);
  // No .tmp file beside the saved file may remain after a save.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(InstancesFileTest, SaveReportsAFolderItCannotMake) {
  write_text(tmp / "agent", "a file where the folder belongs");
  const auto saved = save(tmp.path(), builtin());
  ASSERT_FALSE(saved.has_value());
  // The error names the folder that could not be made.
  EXPECT_NE(saved.error().message().find("agent"), std::string::npos) << saved.error();
}

TEST_F(InstancesFileTest, AnUnreadableFileIsMovedAsideAtOpeningWithItsBytes) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"malformed", "{\"instances\": [ {\"id\": \"mine\", "},
      {"bad record", R"({"instances":[{"id":"mine","harness":"Claude","displayName":"M","enabled":true}]})"},
      {"not UTF-8", "{\"instances\": \"\xc3\x28\"}"},
  };
  for (const auto& c : cases) {
    // The expected set-aside name is the same in every case, and a taken name makes the move fail
    // (see the test below). Each case therefore starts from an empty folder.
    fs::remove_all(tmp / "agent");
    store_text(c.text);
    // The file is unreadable in each case; for example the "bad record" case writes harness
    // "Claude", and harness values must match exactly.
    auto store = InstanceStore::open(tmp.path(), clock);
    EXPECT_EQ(store.list(), builtin()) << c.name;
    const auto aside = tmp / "agent" / "instances.json.bad-1704067200000";
    ASSERT_EQ(store.set_aside(), aside) << c.name;
    EXPECT_EQ(read_text(aside), c.text) << c.name;
    // The file was moved, not copied, so the next save starts fresh and cannot overwrite the bytes
    // set aside.
    EXPECT_FALSE(fs::exists(file())) << c.name;

    // Saving now writes a fresh file and leaves the old bytes alone.
    ASSERT_TRUE(store.update([](std::vector<AgentInstance>& list) -> std::expected<void, agent::AgentError> {
      list.push_back(user_acp("gemini"));
      return {};
    }));
    EXPECT_EQ(load(tmp.path()).back(), user_acp("gemini")) << c.name;
    EXPECT_EQ(read_text(aside), c.text) << c.name;
  }
}

// A folder at the file's path is moved aside whole with its contents, and after that update can
// create a regular file there.
TEST_F(InstancesFileTest, AFolderInPlaceOfTheFileIsMovedAsideToo) {
  fs::create_directories(file() / "inner");
  auto store = InstanceStore::open(tmp.path(), clock);
  ASSERT_TRUE(store.set_aside().has_value());
  EXPECT_TRUE(fs::is_directory(*store.set_aside() / "inner"));
  EXPECT_TRUE(store.update([](auto&) -> std::expected<void, agent::AgentError> { return {}; }));
  EXPECT_TRUE(fs::is_regular_file(file()));
}

TEST_F(InstancesFileTest, WhenTheFileCannotBeMovedAsideSavesAreRefused) {
  const std::string text = "{ not json";
  store_text(text);
  // The name the move would take is taken: the exclusive rename must not replace it.
  const auto taken = tmp / "agent" / "instances.json.bad-1704067200000";
  write_text(taken, "an earlier one");

  auto store = InstanceStore::open(tmp.path(), clock);
  EXPECT_FALSE(store.set_aside().has_value());
  EXPECT_EQ(store.list(), builtin());
  const auto saved = store.update([](std::vector<AgentInstance>& list) -> std::expected<void, agent::AgentError> {
    list.push_back(user_acp("gemini"));
    return {};
  });
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("could not be read"), std::string::npos) << saved.error();
  EXPECT_EQ(read_text(file()), text);
  EXPECT_EQ(read_text(taken), "an earlier one");
  // The session still sees the change it made.
  EXPECT_EQ(store.list().back(), user_acp("gemini"));
}

// A callback that returns an error discards all of its edits, including list.clear(), and writes
// nothing, not even the folder. A failed write keeps the edit, and the next successful save
// carries it too.
TEST_F(InstancesFileTest, AFailedChangeWritesNothingAndAFailedWriteKeepsTheChange) {
  auto store = InstanceStore::open(tmp.path(), clock);
  EXPECT_FALSE(store.set_aside().has_value());

  const auto refused = store.update([](std::vector<AgentInstance>& list) -> std::expected<void, agent::AgentError> {
    list.clear();
    return agent::fail(std::string("Give the instance a name."));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Give the instance a name.");
  EXPECT_EQ(store.list(), builtin());
  EXPECT_FALSE(fs::exists(tmp / "agent"));

  // A file named agent blocks the folder, so this save fails after its callback has succeeded.
  write_text(tmp / "agent", "blocks the folder");
  const auto failed = store.update([](std::vector<AgentInstance>& list) -> std::expected<void, agent::AgentError> {
    list.push_back(user_acp("one"));
    return {};
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(store.list().back(), user_acp("one"));

  fs::remove(tmp / "agent");
  ASSERT_TRUE(store.update([](std::vector<AgentInstance>& list) -> std::expected<void, agent::AgentError> {
    list.push_back(user_acp("two"));
    return {};
  }));
  const auto stored = load(tmp.path());
  // Three built-ins, then "one" from the failed save and "two" from this one, for five records.
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[3].id, "one");
  EXPECT_EQ(stored[4].id, "two");
}

TEST_F(InstancesFileTest, ConcurrentUpdatesAreNeitherLostNorWrittenOutOfOrder) {
  auto store = InstanceStore::open(tmp.path(), clock);
  constexpr int threads = 8;
  constexpr int per_thread = 12;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each worker gets a copy of the store; all of them end up in the same list, which shows that
    // copies share state.
    workers.emplace_back([store, t]() mutable {
      for (int i = 0; i < per_thread; ++i) {
        const auto saved = store.update([&](std::vector<AgentInstance>& list) -> std::expected<void, agent::AgentError> {
          list.push_back(user_acp("t" + std::to_string(t) + "-" + std::to_string(i)));
          std::this_thread::yield();  // widen the window between reading the list and writing it
          return {};
        });
        EXPECT_TRUE(saved.has_value());
      }
    });
  }
  for (auto& w : workers) w.join();
  const auto in_memory = store.list();
  // 3 built-ins plus 8 × 12 = 96 additions gives 99, so no update was lost.
  EXPECT_EQ(in_memory.size(), 3u + threads * per_thread);
  // The file holds the latest list, not an older one whose write finished last.
  EXPECT_EQ(load(tmp.path()), in_memory);
}

}  // namespace
}  // namespace agent_instances_instances_file_test
}  // namespace agent::instances
