/*
 * Exercises the run-profile store, whose `get`, `set` and `load` keep one optional run command per
 * key string in a JSON file under a data folder. Each test builds a fixture whose data folder sits
 * three levels below its temporary directory. The tests check how commands are trimmed and
 * limited, the byte order of keys in the written file, and how keys that are not UTF-8 are
 * handled. They also check that unreadable or unwritable files leave the store untouched, that
 * files and folders end up private, and that concurrent writers lose no change.
 */
#include "workspace/run_profiles.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "os/temp_dir.hpp"

namespace workspace::runs {
namespace workspace_run_profiles_test {
namespace {

namespace fs = std::filesystem;
using model::RunProfile;
using os_test::read_text;
using os_test::write_text;

// Folds success and failure into one string, so a single `EXPECT_EQ` checks both which branch was
// taken and its content: "error " plus the message, or "ok " plus the profile as JSON.
std::string describe(const std::expected<RunProfile, std::string>& outcome) {
  if (!outcome) return "error " + outcome.error();
  return "ok " + model::to_json(*outcome);
}

::mode_t mode_of(const fs::path& path) {
  // Zero-initialised so a failed `lstat` yields mode 0 after the failure is recorded; `lstat`
  // reports a symlink itself rather than its target.
  struct ::stat entry {};
  EXPECT_EQ(::lstat(path.c_str(), &entry), 0) << path;
  // Keeps permission, setuid, setgid and sticky bits and drops the file-type bits, so a regular
  // file with mode 0100600 gives 0600.
  return entry.st_mode & 07777;
}

// Builds byte lengths from multibyte text: "é" is two bytes in UTF-8, so 2000 repeats give 4000
// bytes.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The names in a folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // `directory_iterator` order is unspecified; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// A data folder whose parents do not exist yet.
class RunProfiles : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "state" / "app" / "data"; }
  fs::path file() const { return data() / "run-profiles.json"; }
  void write_file(const std::string& text) {
    fs::create_directories(data());
    write_text(file(), text);
  }

  os_test::TempDir dir_;
};

TEST_F(RunProfiles, WithoutAFileGetAnswersNoCommandAndTheFirstSetCreatesFolderAndFile) {
  EXPECT_EQ(describe(get(data(), "/repo/.git")), "ok {}");
  // A `get` with no file must create nothing, not even the parent folders.
  EXPECT_FALSE(fs::exists(dir_ / "state"));

  EXPECT_EQ(describe(set(data(), "/repo/.git", "npm run ios")), R"(ok {"run":"npm run ios"})");
  // Written with two-space indentation and no trailing newline.
  EXPECT_EQ(read_text(file()), "{\n  \"/repo/.git\": {\n    \"run\": \"npm run ios\"\n  }\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(data()), 0700u);
  // Only the JSON file remains, so no temporary sibling is left behind.
  EXPECT_EQ(names_in(data()), std::vector<std::string>{"run-profiles.json"});
  EXPECT_EQ(describe(get(data(), "/repo/.git")), R"(ok {"run":"npm run ios"})");
  EXPECT_EQ(describe(get(data(), "/other/.git")), "ok {}");
}

TEST_F(RunProfiles, CommandsAreStoredTrimmedAndWhiteSpaceAloneRemoves) {
  struct Case {
    std::optional<std::string> command;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"  npm run ios\n", R"({"run":"npm run ios"})"},
      {"\t\r\n\v\f make  run \t", R"({"run":"make  run"})"},
      // No-break, ideographic, line and paragraph separators, en quad to hair space, U+0085.
      {"\u00a0\u3000\u2028yarn ios\u2029\u2000\u200a\u202f\u205f\u1680\u0085", R"({"run":"yarn ios"})"},
      // A zero-width space is no white space.
      {"\u200bx\u200b", "{\"run\":\"\u200bx\u200b\"}"},
      {"é ü", "{\"run\":\"é ü\"}"},
      {"   \u3000\n", "{}"},
      {"", "{}"},
      {std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.value_or("(none)"));
    // Each case first stores a command, so the removal cases really delete an entry instead of
    // passing on an absent key.
    ASSERT_TRUE(set(data(), "/k", "before"));
    EXPECT_EQ(describe(set(data(), "/k", c.command)), "ok " + c.answer);
    EXPECT_EQ(describe(get(data(), "/k")), "ok " + c.answer);
  }
  // The last case removes `/k`, leaving no entries, and an empty store is written as a compact
  // `{}`.
  EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(RunProfiles, ACommandTooLongOrHoldingNulIsRefusedBeforeTheFileIsTouched) {
  ASSERT_TRUE(set(data(), "/k", "kept"));
  const std::string before = read_text(file());
  struct Case {
    std::string name;
    std::string command;
    bool stored;
  };
  // The 4000-byte limit applies after trimming and counts bytes, not letters: 2000 "é" fit
  // exactly, and one more "x" makes 4001. A NUL anywhere gets the same refusal.
  const std::vector<Case> cases{
      {"4000 bytes", std::string(4000, 'x'), true},
      {"4000 bytes between white space", "  " + std::string(4000, 'y') + " \n", true},
      {"4000 bytes of two-byte letters", repeat("é", 2000), true},
      {"4001 bytes", std::string(4001, 'x'), false},
      {"4001 bytes of letters", repeat("é", 2000) + "x", false},
      {"a NUL inside", std::string("run\0me", 6), false},
      {"a NUL only", std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = set(data(), "/long", c.command);
    if (c.stored) {
      ASSERT_TRUE(stored) << stored.error();
      EXPECT_EQ(stored->run->size(), 4000u);
      // Removing the stored command returns the file to `before`, so the byte-for-byte check below
      // also holds for accepted cases.
      ASSERT_TRUE(set(data(), "/long", std::nullopt));
    } else {
      EXPECT_EQ(describe(stored), "error The run command is too long.");
    }
    EXPECT_EQ(read_text(file()), before);
  }
}

TEST_F(RunProfiles, ProfilesAreWrittenInByteOrderOfTheirKeys) {
  // The keys are inserted out of order to show that the file is sorted.
  for (const char* key : {"/b/.git", "/\xc3\xa9/.git", "/a/.git", "/Z/.git", "/a/.git/x"})
    ASSERT_TRUE(set(data(), key, fmt::format("run {}", key)));
  // Keys are sorted by bytes. 'Z' (0x5A) comes before 'a' (0x61), `/a/.git` precedes `/a/.git/x`
  // as its prefix, and the lead byte 0xC3 of "é" sorts after all ASCII.
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"/Z/.git\": {\n    \"run\": \"run /Z/.git\"\n  },\n"
            "  \"/a/.git\": {\n    \"run\": \"run /a/.git\"\n  },\n"
            "  \"/a/.git/x\": {\n    \"run\": \"run /a/.git/x\"\n  },\n"
            "  \"/b/.git\": {\n    \"run\": \"run /b/.git\"\n  },\n"
            "  \"/\xc3\xa9/.git\": {\n    \"run\": \"run /\xc3\xa9/.git\"\n  }\n"
            "}");
}

TEST_F(RunProfiles, AKeyPathThatIsNotUtf8IsKeyedWithReplacementCharacters) {
  // Bytes 0xFF and 0xFE are not valid UTF-8, and each becomes one U+FFFD in the stored key.
  ASSERT_TRUE(set(data(), "/repo/\xff\xfe/.git", "go"));
  EXPECT_EQ(describe(get(data(), "/repo/\xff\xfe/.git")), R"(ok {"run":"go"})");
  // The same key as the text with U+FFFD written out.
  EXPECT_EQ(describe(get(data(), "/repo/\ufffd\ufffd/.git")), R"(ok {"run":"go"})");
  EXPECT_NE(read_text(file()).find("/repo/\ufffd\ufffd/.git"), std::string::npos);
}

TEST_F(RunProfiles, EntriesWithoutACommandReadAsNoneAndAreWrittenBackAsEmptyObjects) {
  // Whitespace around the document, unknown fields and a nested "run" inside another field are
  // accepted; a null "run" reads as no command.
  write_file(" \n{\"/n\": {\"run\": null, \"extra\": [1, {\"run\": 2}]}, \"/e\": {}, \"/r\": {\"note\": \"x\", \"run\": \"r\"}}\n\t");
  EXPECT_EQ(describe(get(data(), "/n")), "ok {}");
  EXPECT_EQ(describe(get(data(), "/e")), "ok {}");
  EXPECT_EQ(describe(get(data(), "/r")), R"(ok {"run":"r"})");
  // Removing a key that has no profile still rewrites the file.
  EXPECT_EQ(describe(set(data(), "/absent", std::nullopt)), "ok {}");
  // The rewrite drops the unknown fields and the null run but keeps each entry as an empty object.
  EXPECT_EQ(read_text(file()), "{\n  \"/e\": {},\n  \"/n\": {},\n  \"/r\": {\n    \"run\": \"r\"\n  }\n}");
  for (const char* key : {"/e", "/n", "/r"}) ASSERT_TRUE(set(data(), key, std::nullopt));
  EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(RunProfiles, AFileThatCannotBeReadBlocksBothOperationsAndStaysAsItWas) {
  // Each text must be refused: empty or blank input, a top level that is not an object, a
  // truncated document, trailing data, a non-object entry, a non-string run, duplicate fields,
  // invalid UTF-8 in a string, and a leading byte-order mark.
  const std::vector<std::string> contents{
      "",
      "  ",
      "[]",
      "null",
      "{",
      "{} {}",
      "{\"/k\": 5}",
      "{\"/k\": {\"run\": 5}}",
      "{\"/k\": {\"run\": \"a\", \"run\": \"b\"}}",
      "{\"/k\": {\"run\": \"\xff\"}}",
      "\xef\xbb\xbf{}",
  };
  for (const auto& text : contents) {
    SCOPED_TRACE(text);
    write_file(text);
    EXPECT_EQ(describe(get(data(), "/k")), "error The saved run profiles could not be read.");
    EXPECT_EQ(describe(set(data(), "/k", "x")), "error The saved run profiles could not be read.");
    // Even a removal refuses rather than overwriting content it could not parse.
    EXPECT_EQ(describe(set(data(), "/k", std::nullopt)), "error The saved run profiles could not be read.");
    EXPECT_EQ(read_text(file()), text);
    // Nothing, temporary files included, is written next to the unreadable file.
    EXPECT_EQ(names_in(data()), std::vector<std::string>{"run-profiles.json"});
  }
}

TEST_F(RunProfiles, AFolderOrAFifoInThePlaceOfTheFileIsUnreadableAndNothingHangs) {
  fs::create_directories(file() / "inside");
  EXPECT_EQ(describe(get(data(), "/k")), "error The saved run profiles could not be read.");
  EXPECT_EQ(describe(set(data(), "/k", "x")), "error The saved run profiles could not be read.");
  EXPECT_TRUE(fs::is_directory(file() / "inside"));

  fs::remove_all(file());
  // Opening a FIFO for reading blocks until a writer appears, so this part passes only if the
  // store does not block on it.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(describe(get(data(), "/k")), "error The saved run profiles could not be read.");
  EXPECT_EQ(describe(set(data(), "/k", "x")), "error The saved run profiles could not be read.");
  EXPECT_TRUE(fs::is_fifo(file()));

  // A data folder that is a file: nothing can be read below it.
  fs::remove(file());
  fs::remove(data());
  // The data path is now a regular file, so both operations must fail as reads and leave it
  // intact.
  write_text(data(), "not a folder");
  EXPECT_EQ(describe(get(data(), "/k")), "error The saved run profiles could not be read.");
  EXPECT_EQ(describe(set(data(), "/k", "x")), "error The saved run profiles could not be read.");
  EXPECT_EQ(read_text(data()), "not a folder");
}

TEST_F(RunProfiles, AFailedSaveAnswersNotSavedAndLeavesTheFileUnchanged) {
  ASSERT_TRUE(set(data(), "/k", "kept"));
  const std::string before = read_text(file());
  // The sibling the new content is written to cannot be created.
  fs::create_directories(data() / "run-profiles.json.tmp" / "occupied");
  // The error is the save message, not the read message, so the existing file was read before the
  // write of the temporary sibling failed.
  EXPECT_EQ(describe(set(data(), "/k", "new")), "error The run command could not be saved.");
  EXPECT_EQ(describe(set(data(), "/k", std::nullopt)), "error The run command could not be saved.");
  EXPECT_EQ(read_text(file()), before);
  // The old command still reads back, so no partial write replaced the file.
  EXPECT_EQ(describe(get(data(), "/k")), R"(ok {"run":"kept"})");
}

TEST_F(RunProfiles, AnExistingFileIsReplacedAsPrivate) {
  write_file("{}");
  // The modes are loosened first, so the checks below show that a save tightens both the file and
  // the folder.
  fs::permissions(file(), fs::perms(0644));
  fs::permissions(data(), fs::perms(0755));
  ASSERT_TRUE(set(data(), "/k", "x"));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(data()), 0700u);
}

TEST_F(RunProfiles, ConcurrentChangesAreNeverLostAndReadersNeverFail) {
  // Six writers with fifteen keys each give 90 distinct keys, so the final load must hold exactly
  // 90 entries; an overlapping read-modify-write that lost an update would leave fewer.
  constexpr int writers = 6;
  constexpr int keys_each = 15;
  std::atomic<int> failures = 0;
  std::atomic<bool> writing = true;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int k = 0; k < keys_each; ++k)
        if (!set(data(), fmt::format("/w{}/k{}", w, k), fmt::format("cmd {} {}", w, k))) ++failures;
    });
  }
  std::thread reader([&] {
    // Reads while writers replace the file; any failed read, such as one of a half-written file,
    // counts as a failure.
    while (writing)
      if (!get(data(), "/w0/k0")) ++failures;
  });
  for (auto& thread : threads) thread.join();
  // Cleared only after every writer has joined, so the reader overlaps the whole write phase.
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);

  auto profiles = load(data());
  ASSERT_TRUE(profiles) << profiles.error();
  EXPECT_EQ(profiles->size(), static_cast<std::size_t>(writers * keys_each));
  for (int w = 0; w < writers; ++w)
    for (int k = 0; k < keys_each; ++k)
      EXPECT_EQ(describe(get(data(), fmt::format("/w{}/k{}", w, k))), fmt::format(R"(ok {{"run":"cmd {} {}"}})", w, k));
}

}  // namespace
}  // namespace workspace_run_profiles_test
}  // namespace workspace::runs
