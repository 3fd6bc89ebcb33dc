// Undoable discards: fingerprints, pruning, the undo record, the discard runs and undo against
// real repositories.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "git/discard.hpp"
#include "git/sha256.hpp"
#include "repo_fixture.hpp"

namespace git_discard_test {

namespace {

namespace fs = std::filesystem;
using git_test::commit_all;
using git_test::git;
using git_test::read_file;
using git_test::trim;
using git_test::write_file;

// The message shared by every refusal that means the files no longer match what was shown; tests
// compare against it exactly.
std::string changed_text() { return "The file list changed. Refresh and try again."; }

// Names of the direct subfolders of root, sorted because directory_iterator gives no order.
// directory_entry::is_directory follows links, so a link counts only while its target folder
// exists.
std::vector<std::string> folders_in(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root))
    if (e.is_directory()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Fingerprint, FilesLinksFoldersAndMissingPaths) {
  git_test::TempDir tmp;
  const fs::path w = tmp.path();
  write_file(w / "f.txt", "content");
  // Mode 0644 has no execute bit, so the four bytes after "file" below are all zero.
  ASSERT_EQ(::chmod((w / "f.txt").c_str(), 0644), 0);
  auto plain = git::discard::fingerprint(w, "f.txt");
  ASSERT_TRUE(plain);
  // "file", the execute bits (none) as 32-bit little-endian, then the content.
  EXPECT_EQ(*plain, git::sha256_hex(std::string("file\0\0\0\0content", 15)));

  // Another permission bit changes nothing; an execute bit does.
  ASSERT_EQ(::chmod((w / "f.txt").c_str(), 0600), 0);
  EXPECT_EQ(git::discard::fingerprint(w, "f.txt"), plain);
  // 0744 keeps only the owner execute bit, octal 100, which is 64 or 0x40: the first little-endian
  // byte below.
  ASSERT_EQ(::chmod((w / "f.txt").c_str(), 0744), 0);
  auto executable = git::discard::fingerprint(w, "f.txt");
  ASSERT_TRUE(executable);
  EXPECT_NE(*executable, *plain);
  EXPECT_EQ(*executable, git::sha256_hex(std::string("file\x40\0\0\0content", 15)));

  // Absent paths, even under a missing folder, answer the word "missing" rather than a hash.
  // Folders answer "directory" with or without a trailing slash.
  EXPECT_EQ(git::discard::fingerprint(w, "nothing/here.txt"), "missing");
  EXPECT_EQ(git::discard::fingerprint(w, "nothing.txt"), "missing");
  fs::create_directories(w / "dir");
  EXPECT_EQ(git::discard::fingerprint(w, "dir"), "directory");
  EXPECT_EQ(git::discard::fingerprint(w, "dir/"), "directory");

  // A dangling link is fingerprinted from its target text.
  ASSERT_EQ(::symlink("no/such/target", (w / "link").c_str()), 0);
  EXPECT_EQ(git::discard::fingerprint(w, "link"), git::sha256_hex("symlinkno/such/target"));

  // A path that climbs out of the worktree is refused, not fingerprinted.
  auto bad = git::discard::fingerprint(w, "../escape");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"../escape\" is not a path in the repository.");
}

TEST(Fingerprint, RefusesLinkedFoldersAndSpecialFilesWithoutHanging) {
  git_test::TempDir tmp;
  const fs::path w = tmp / "w";
  fs::create_directories(w / "real");
  write_file(w / "real" / "f", "x");
  // A link to a folder inside the worktree still refuses what lies below it.
  ASSERT_EQ(::symlink((w / "real").c_str(), (w / "linked").c_str()), 0);
  // linked points at a real folder inside w, yet any path through it is refused with the shared
  // message.
  auto through = git::discard::fingerprint(w, "linked/f");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), changed_text());

  // A FIFO with no writer would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0600), 0);
  auto pipe = git::discard::fingerprint(w, "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), changed_text());

  // A plain file where a folder is expected is an input/output error.
  auto under_file = git::discard::fingerprint(w, "real/f/deeper");
  // Opening below a regular file fails with a not-a-directory error, which surfaces as Io rather
  // than as the shared message.
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), git::GitError::Kind::Io);
}

TEST(Fingerprints, InOrderAndStoppingAtTheFirstFailure) {
  git_test::TempDir tmp;
  write_file(tmp / "a", "a");
  // Results keep the order asked, not sorted order: b, which is absent, comes first as "missing".
  auto both = git::discard::fingerprints(tmp.path(), {"b", "a"});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], (std::pair<std::string, std::string>{"b", "missing"}));
  EXPECT_EQ((*both)[1].first, "a");
  // One bad path fails the whole list, even after a good one.
  EXPECT_FALSE(git::discard::fingerprints(tmp.path(), {"a", "/abs"}));
}

TEST(Prune, KeepsTheNewestFoldersAndNeverTouchesFiles) {
  git_test::TempDir tmp;
  const fs::path root = tmp / "discard";
  fs::create_directories(root);
  // Each store gets a time i minutes after a fixed point 100 hours back, so store-24 is the
  // newest; zero-padded names make name order match age order.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
  for (int i = 0; i < 25; ++i) {
    const fs::path store = root / ("store-" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    fs::create_directories(store / "objects");
    fs::last_write_time(store, base + std::chrono::minutes(i));
  }
  write_file(root / "plain-file", "stays");
  ASSERT_EQ(::symlink((root / "store-00").c_str(), (root / "link-to-old").c_str()), 0);

  // Keeping 19 of 25 removes the six oldest, store-00 through store-05, so store-06 is the first
  // left.
  git::discard::prune(root, 19);
  const auto left = folders_in(root);
  // After store-00 is removed link-to-old dangles, so folders_in does not count it; the link
  // itself stays in place.
  ASSERT_EQ(left.size(), 19u + 0u);  // the link is not a folder of its own
  EXPECT_EQ(left.front(), "store-06");
  EXPECT_EQ(left.back(), "store-24");
  EXPECT_TRUE(fs::exists(root / "plain-file"));
  EXPECT_TRUE(fs::is_symlink(root / "link-to-old"));

  git::discard::prune(tmp / "does-not-exist", 19);  // silent
}

TEST(UndoState, CompactInKeyOrderAndStrictOnReading) {
  git::discard::UndoState state{"/w", "abcd", {{"b", "missing"}, {"a", "directory"}}};
  // to_json writes worktree, tree and files in that order with no spaces, and the files map in key
  // order, so "a" precedes "b" though it was given second.
  EXPECT_EQ(git::discard::to_json(state), R"({"worktree":"/w","tree":"abcd","files":{"a":"directory","b":"missing"}})");
  // Reading accepts any key order and skips unknown keys such as "extra".
  auto back = git::discard::read_undo_state(R"({"files":{},"tree":"abcd","extra":1,"worktree":"/w"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tree, "abcd");
  // Refused: a missing files key, a repeated key, a value of the wrong type, and text after the
  // object.
  for (std::string_view bad : {R"({"worktree":"/w","tree":"abcd"})", R"({"worktree":"/w","worktree":"/x","tree":"t","files":{}})",
                               R"({"worktree":1,"tree":"t","files":{}})", R"({"worktree":"/w","tree":"t","files":{}} x)"})
    EXPECT_FALSE(git::discard::read_undo_state(bad)) << bad;
  auto not_object = git::discard::read_undo_state("42");
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().find("struct UndoState"), std::string::npos) << not_object.error();
}

TEST(StoreId, StandardUuidForms) {
  using git::discard::is_store_id;
  EXPECT_TRUE(is_store_id("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_store_id("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(is_store_id("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_TRUE(is_store_id("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_TRUE(is_store_id("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_store_id("../../etc"));
  EXPECT_FALSE(is_store_id("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(is_store_id("0f8fad5b/d9cb-469f-a165-70867728950e"));
}

TEST(PathList, EachPathFollowedByNul) {
  // Paths are sorted before joining, "a" before "b c", and each is followed by a NUL; no paths
  // give an empty string.
  EXPECT_EQ(git::path_list({"b c", "a"}), std::string("a\0b c\0", 6));
  EXPECT_EQ(git::path_list({}), "");
}

class DiscardTest : public git_test::GitTest {
 protected:
  // Each test starts from one commit holding tracked.txt, other.txt and a .gitignore that ignores
  // *.log. data is a separate folder where discard keeps its stores under "discard".
  void SetUp() override {
    repo = git_test::init_repo(tmp / "repo");
    data = tmp / "data";
    write_file(repo / "tracked.txt", "original\n");
    write_file(repo / "other.txt", "other\n");
    write_file(repo / ".gitignore", "*.log\n");
    commit_all(repo, "first");
  }

  // Throws on failure, so a test that expects success stops with git's message.
  model::DiscardResult discard(std::vector<std::string> paths) {
    auto result = run(git::discard::discard(repo, data, std::move(paths)));
    if (!result) throw std::runtime_error(result.error().message());
    return *result;
  }

  // Returns the result as it is, so refusals can be inspected.
  git::Result<model::DiscardUndone> undo(const model::DiscardUndo& handle, std::vector<std::string> paths) {
    return run(git::discard::undo(repo, data, handle, std::move(paths)));
  }

  fs::path repo;
  fs::path data;
};

TEST_F(DiscardTest, DiscardThenUndoBringsTheWorkBack) {
  write_file(repo / "tracked.txt", "my edit\n");
  write_file(repo / "new.txt", "untracked work\n");
  const model::DiscardResult result = discard({"tracked.txt", "new.txt"});
  // paths comes back sorted, whatever order was asked.
  EXPECT_EQ(result.paths, (std::vector<std::string>{"new.txt", "tracked.txt"}));
  ASSERT_TRUE(result.undo);
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
  EXPECT_FALSE(fs::exists(repo / "new.txt"));

  // The record: canonical worktree, the tree, each path's state right after the discard.
  auto record = git::discard::read_undo_state(read_file(data / "discard" / result.undo->store / "after.json"));
  // The record sits in the store folder the handle names. It holds the canonical worktree path,
  // the handle's tree and, for new.txt, "missing", since the discard deleted it.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->worktree, fs::canonical(repo).string());
  EXPECT_EQ(record->tree, result.undo->tree);
  EXPECT_EQ(record->files.at("new.txt"), "missing");

  auto undone = undo(*result.undo, {"tracked.txt", "new.txt"});
  ASSERT_TRUE(undone) << undone.error().message();
  // The first number counts paths put back; the second counts paths left alone because they no
  // longer match the record.
  EXPECT_EQ(*undone, (model::DiscardUndone{2, 0}));
  EXPECT_EQ(read_file(repo / "tracked.txt"), "my edit\n");
  EXPECT_EQ(read_file(repo / "new.txt"), "untracked work\n");

  // A second undo compares again: the files now differ from what the discard left, so both stay.
  auto again = undo(*result.undo, {"tracked.txt", "new.txt"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (model::DiscardUndone{0, 2}));

  // An empty list touches nothing and counts nothing.
  auto none = undo(*result.undo, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (model::DiscardUndone{0, 0}));
}

TEST_F(DiscardTest, APathNamedManyTimesIsPutBackAndCountedOnce) {
  write_file(repo / "tracked.txt", "my edit\n");
  write_file(repo / "new.txt", "untracked work\n");
  const model::DiscardResult result = discard({"tracked.txt", "new.txt"});
  ASSERT_TRUE(result.undo);
  std::vector<std::string> repeated;
  // Ten thousand names of two distinct paths: duplicates collapse, so the count stays 2.
  for (int i = 0; i < 5'000; ++i) repeated.insert(repeated.end(), {"new.txt", "tracked.txt"});
  auto undone = undo(*result.undo, repeated);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(*undone, (model::DiscardUndone{2, 0}));
  EXPECT_EQ(read_file(repo / "tracked.txt"), "my edit\n");
  EXPECT_EQ(read_file(repo / "new.txt"), "untracked work\n");
}

TEST_F(DiscardTest, OnlyTheUnstagedPartIsDiscarded) {
  // tracked.txt gets a staged edit and then a further unstaged one; the discard returns the file
  // to the staged text and leaves the index alone.
  write_file(repo / "tracked.txt", "staged\n");
  git(repo, {"add", "tracked.txt"});
  write_file(repo / "tracked.txt", "staged and more\n");
  discard({"tracked.txt"});
  EXPECT_EQ(read_file(repo / "tracked.txt"), "staged\n");
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "tracked.txt\n");

  // Now only staged: nothing unstaged to discard.
  auto refused = run(git::discard::discard(repo, data, {"tracked.txt"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), changed_text());
}

TEST_F(DiscardTest, RefusalsBeforeAnyFileIsTouched) {
  write_file(repo / "tracked.txt", "edit\n");
  write_file(repo / "debug.log", "ignored\n");
  git_test::init_repo(repo / "nested");
  write_file(repo / "nested" / "f", "x");
  commit_all(repo / "nested");

  struct Case {
    std::vector<std::string> paths;
    std::string message;
  };
  // Each case must be refused with its message while tracked.txt keeps its edit, and no store
  // folder is ever made. Unchanged, ignored and absent files get the shared message; a folder
  // holding a nested repository gets its own.
  const std::vector<Case> cases{
      {{}, "Select at least one file."},
      {{"tracked.txt", "other.txt"}, changed_text()},  // other.txt has no change
      {{"tracked.txt", "debug.log"}, changed_text()},  // ignored
      {{"not-there.txt"}, changed_text()},
      {{"nested/"}, "A folder that holds another repository is not discarded here."},
      {{"tracked.txt", "../x"}, "\"../x\" is not a path in the repository."},
  };
  for (const auto& c : cases) {
    auto result = run(git::discard::discard(repo, data, c.paths));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(read_file(repo / "tracked.txt"), "edit\n") << c.message;
  }
  EXPECT_FALSE(fs::exists(data / "discard"));
}

TEST_F(DiscardTest, ConflictsAreRefused) {
  git(repo, {"checkout", "-q", "-b", "side"});
  write_file(repo / "tracked.txt", "side\n");
  commit_all(repo, "side");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "tracked.txt", "main\n");
  commit_all(repo, "main");
  // The merge of side into main stops on a conflict in tracked.txt and exits non-zero.
  EXPECT_NE(git_test::try_git(repo, {"merge", "-q", "side"}).code, 0);
  auto result = run(git::discard::discard(repo, data, {"tracked.txt"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Resolve the conflicts before discarding here.");
  // discard_all gives its own advice about the unfinished merge.
  auto all = run(git::discard::discard_all(repo, data));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "Finish or abort the merge, rebase, or cherry-pick before discarding everything.");
}

TEST_F(DiscardTest, ManyUntrackedFilesAreRemovedInGroups) {
  std::vector<std::string> paths;
  // 450 untracked names, each with a space, are all removed by a single discard.
  for (int i = 0; i < 450; ++i) {
    const std::string name = "u/file " + std::to_string(i) + ".txt";
    write_file(repo / name, "x");
    paths.push_back(name);
  }
  const auto result = discard(paths);
  EXPECT_EQ(result.paths.size(), 450u);
  EXPECT_FALSE(fs::exists(repo / "u" / "file 0.txt"));
  EXPECT_FALSE(fs::exists(repo / "u" / "file 449.txt"));
}

TEST_F(DiscardTest, EditsAfterTheDiscardAreKept) {
  write_file(repo / "tracked.txt", "first edit\n");
  write_file(repo / "other.txt", "second edit\n");
  const auto result = discard({"tracked.txt", "other.txt"});
  ASSERT_TRUE(result.undo);
  // other.txt is edited after the discard, so it no longer matches the record and is kept;
  // tracked.txt still matches and comes back: one restored, one kept.
  write_file(repo / "other.txt", "edited again\n");
  auto undone = undo(*result.undo, {"tracked.txt", "other.txt"});
  ASSERT_TRUE(undone);
  EXPECT_EQ(*undone, (model::DiscardUndone{1, 1}));
  EXPECT_EQ(read_file(repo / "tracked.txt"), "first edit\n");
  EXPECT_EQ(read_file(repo / "other.txt"), "edited again\n");
}

TEST_F(DiscardTest, UndoRefusals) {
  write_file(repo / "tracked.txt", "edit\n");
  const auto result = discard({"tracked.txt"});
  ASSERT_TRUE(result.undo);

  // A store id that is not UUID text is rejected by its shape, with the id quoted.
  auto not_store = undo({"../../etc", result.undo->tree}, {});
  ASSERT_FALSE(not_store);
  EXPECT_EQ(not_store.error().message(), "Could not read the git output: not a discard store: \"../../etc\"");

  // A well-formed id with no store folder reads as an undo that has been pruned.
  auto pruned = undo({"0f8fad5b-d9cb-469f-a165-70867728950e", result.undo->tree}, {});
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message(), "This discard can no longer be undone.");

  // other.txt was not part of this discard, so the record cannot vouch for it.
  auto not_recorded = undo(*result.undo, {"other.txt"});
  ASSERT_FALSE(not_recorded);
  EXPECT_EQ(not_recorded.error().message(), changed_text());

  // A tree that does not match the record is refused like a changed file.
  auto other_tree = undo({result.undo->store, std::string(40, 'a')}, {"tracked.txt"});
  ASSERT_FALSE(other_tree);
  EXPECT_EQ(other_tree.error().message(), changed_text());

  // Without after.json nothing can be compared, so the undo is refused and tracked.txt keeps its
  // discarded state.
  fs::remove(data / "discard" / result.undo->store / "after.json");
  auto no_record = undo(*result.undo, {"tracked.txt"});
  ASSERT_FALSE(no_record);
  EXPECT_EQ(no_record.error().message(), changed_text());
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
}

TEST_F(DiscardTest, UndoFromAnotherWorktreeIsRefused) {
  write_file(repo / "tracked.txt", "edit\n");
  const auto result = discard({"tracked.txt"});
  ASSERT_TRUE(result.undo);
  const fs::path other = tmp / "other";
  // A second worktree of the same repository has a different canonical path from the one in the
  // record, so the undo is refused there.
  git(repo, {"worktree", "add", "-q", "--detach", other.string()});
  auto refused = run(git::discard::undo(other, data, *result.undo, {"tracked.txt"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), changed_text());
}

TEST_F(DiscardTest, DiscardAllResetsToHeadAndUndoes) {
  write_file(repo / "tracked.txt", "edit\n");
  // A staged rename, an edit, an untracked file in a new folder and an ignored log: all but the
  // log are discarded.
  git(repo, {"mv", "other.txt", "renamed.txt"});
  write_file(repo / "fresh" / "new.txt", "new\n");
  write_file(repo / "debug.log", "kept: ignored\n");

  auto result = run(git::discard::discard_all(repo, data));
  ASSERT_TRUE(result) << result.error().message();
  // A staged rename touches both its paths.
  EXPECT_EQ(result->paths, (std::vector<std::string>{"fresh/new.txt", "other.txt", "renamed.txt", "tracked.txt"}));
  ASSERT_TRUE(result->undo);
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
  EXPECT_TRUE(fs::exists(repo / "other.txt"));
  EXPECT_FALSE(fs::exists(repo / "renamed.txt"));
  // The whole fresh folder goes, not just its file, while the ignored debug.log stays.
  EXPECT_FALSE(fs::exists(repo / "fresh"));
  EXPECT_EQ(read_file(repo / "debug.log"), "kept: ignored\n");

  auto undone = undo(*result->undo, result->paths);
  ASSERT_TRUE(undone) << undone.error().message();
  // All four paths are put back, renamed.txt included.
  EXPECT_EQ(undone->restored, 4u);
  EXPECT_EQ(read_file(repo / "tracked.txt"), "edit\n");
  EXPECT_EQ(read_file(repo / "fresh" / "new.txt"), "new\n");
  EXPECT_EQ(read_file(repo / "renamed.txt"), "other\n");
  // other.txt was not in the checkpoint (it had been moved away), so the undo deletes it again.
  EXPECT_FALSE(fs::exists(repo / "other.txt"));
}

TEST_F(DiscardTest, DiscardAllRefusals) {
  auto nothing = run(git::discard::discard_all(repo, data));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "There are no changes to discard.");

  const fs::path empty = git_test::init_repo(tmp / "empty");
  write_file(empty / "a.txt", "a");
  // A repository with no commit has nothing to reset to, so discard_all refuses even with a file
  // present.
  auto no_commit = run(git::discard::discard_all(empty, data));
  ASSERT_FALSE(no_commit);
  EXPECT_EQ(no_commit.error().message(), "There is no commit to go back to yet. Discard files one at a time.");
  // Discarding chosen files works without commits.
  auto chosen = run(git::discard::discard(empty, data, {"a.txt"}));
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_FALSE(fs::exists(empty / "a.txt"));

  // An ignored file standing where HEAD has a file blocks the reset.
  git(repo, {"rm", "-q", "--cached", "other.txt"});
  // other.txt is dropped from the index and now ignored, yet HEAD still has it; the reset would
  // have to overwrite it, so it refuses and leaves the file.
  write_file(repo / ".gitignore", "*.log\nother.txt\n");
  auto blocked = run(git::discard::discard_all(repo, data));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Move the untracked or ignored files that block the target before resetting.");
  EXPECT_EQ(read_file(repo / "other.txt"), "other\n");
}

TEST_F(DiscardTest, ACaptureThatFailsStillDiscardsWithoutUndo) {
  write_file(repo / "tracked.txt", "edit\n");
  // With sparse checkout switched on the undo capture fails; the discard still goes through, and
  // no store folder is left behind.
  git(repo, {"config", "core.sparseCheckout", "true"});
  const auto result = discard({"tracked.txt"});
  EXPECT_FALSE(result.undo);
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
  EXPECT_TRUE(folders_in(data / "discard").empty());
}

TEST_F(DiscardTest, AtMostTwentyStoresRemain) {
  // 21 discards plus the last make 22 stores; pruning keeps 20, and the newest must be among them.
  for (int i = 0; i < 21; ++i) {
    write_file(repo / "tracked.txt", "edit " + std::to_string(i) + "\n");
    const auto result = discard({"tracked.txt"});
    ASSERT_TRUE(result.undo);
    // Folder times have whole-tick resolution on some file systems; keep the order unambiguous.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  write_file(repo / "tracked.txt", "last\n");
  const auto last = discard({"tracked.txt"});
  ASSERT_TRUE(last.undo);
  const auto stores = folders_in(data / "discard");
  EXPECT_EQ(stores.size(), 20u);
  EXPECT_TRUE(std::binary_search(stores.begin(), stores.end(), last.undo->store));
}

TEST(UndoState, NamesThatAreNotUtf8KeepTheirBytesInHex) {
  // raw maps a shown name to the hex of its real bytes; to_json adds it as a fourth key after
  // files, and reading gives the same state back.
  git::discard::UndoState state{"/w", "abcd", {{"caf\xef\xbf\xbd.txt", "missing"}}, {{"caf\xef\xbf\xbd.txt", "636166e92e747874"}}};
  const std::string text = git::discard::to_json(state);
  EXPECT_EQ(text, "{\"worktree\":\"/w\",\"tree\":\"abcd\",\"files\":{\"caf\xef\xbf\xbd.txt\":\"missing\"},"
                  "\"raw\":{\"caf\xef\xbf\xbd.txt\":\"636166e92e747874\"}}");
  EXPECT_EQ(git::discard::read_undo_state(text), state);
  // hex_bytes and bytes_hex turn each byte into two hex digits and back, and a zero byte is kept.
  EXPECT_EQ(git::discard::hex_bytes("636166e92e747874"), "caf\xe9.txt");
  EXPECT_EQ(git::discard::bytes_hex("caf\xe9.txt"), "636166e92e747874");
  EXPECT_EQ(git::discard::bytes_hex(std::string("\0\xff", 2)), "00ff");
  // Refused: an odd length, a digit that is not hex, and upper-case hex, so only lower-case pairs
  // are read.
  for (std::string_view bad : {"0", "0g", "AB", "zz"}) EXPECT_FALSE(git::discard::hex_bytes(bad)) << bad;
}

// File names git lists as bytes that are not UTF-8: the user sees (and sends back) U+FFFD.
class NonUtf8Names : public DiscardTest {
 protected:
  // The raw names hold single bytes that are not valid UTF-8; the shown forms put the three-byte
  // replacement character in each such place.
  const std::string tracked_raw = "caf\xe9.txt";
  const std::string untracked_raw = "na\xefve/r\xe9sum\xe9.md";
  const std::string tracked_shown = "caf\xef\xbf\xbd.txt";
  const std::string untracked_shown = "na\xef\xbf\xbdve/r\xef\xbf\xbdsum\xef\xbf\xbd.md";

  void SetUp() override {
    DiscardTest::SetUp();
    // The raw name is committed and then edited, and a raw-named untracked file is written inside
    // a raw-named folder.
    write_file(repo / tracked_raw, "committed\n");
    commit_all(repo, "latin-1 name");
    write_file(repo / tracked_raw, "my edit\n");
    write_file(repo / untracked_raw, "draft\n");
  }
};

TEST_F(NonUtf8Names, DiscardAndUndoReachTheFilesThemselves) {
  // The discard is asked with shown names yet reaches the real files, and it answers with the
  // shown names in sorted order.
  const model::DiscardResult result = discard({tracked_shown, untracked_shown});
  EXPECT_EQ(result.paths, (std::vector<std::string>{tracked_shown, untracked_shown}));
  ASSERT_TRUE(result.undo);
  EXPECT_EQ(read_file(repo / tracked_raw), "committed\n");
  EXPECT_FALSE(fs::exists(repo / untracked_raw));

  auto undone = undo(*result.undo, result.paths);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(*undone, (model::DiscardUndone{2, 0}));
  EXPECT_EQ(read_file(repo / tracked_raw), "my edit\n");
  EXPECT_EQ(read_file(repo / untracked_raw), "draft\n");
}

TEST_F(NonUtf8Names, DiscardAllAndUndoBringTheFileBack) {
  auto result = run(git::discard::discard_all(repo, data));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->paths, (std::vector<std::string>{tracked_shown, untracked_shown}));
  ASSERT_TRUE(result->undo);
  EXPECT_FALSE(fs::exists(repo / untracked_raw));

  // The record keys the untracked file by its shown name and keeps its raw bytes as hex, which
  // lets the undo find the real name again.
  auto record = git::discard::read_undo_state(read_file(data / "discard" / result->undo->store / "after.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->files.at(untracked_shown), "missing");
  EXPECT_EQ(git::discard::hex_bytes(record->raw.at(untracked_shown)), untracked_raw);

  auto undone = undo(*result->undo, {untracked_shown, tracked_shown});
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(*undone, (model::DiscardUndone{2, 0}));
  EXPECT_EQ(read_file(repo / untracked_raw), "draft\n");
  EXPECT_EQ(read_file(repo / tracked_raw), "my edit\n");
}

TEST_F(NonUtf8Names, NamesThatShowAlikeAreNeverGuessed) {
  // A different byte at the same place shows as the same name, so the shown name now fits two
  // files.
  write_file(repo / "caf\xe8.txt", "a second name that shows the same\n");
  auto refused = run(git::discard::discard(repo, data, {tracked_shown}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), changed_text());
  EXPECT_EQ(read_file(repo / tracked_raw), "my edit\n");
  // The raw bytes themselves never come from the front end and name nothing it saw.
  auto raw = run(git::discard::discard(repo, data, {tracked_raw}));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), changed_text());

  // Discarding everything still works, but there is no undo that could tell the two apart.
  auto all = run(git::discard::discard_all(repo, data));
  // The two files cannot be told apart by shown name, so discard_all gives no undo handle, though
  // both files are reset or removed.
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_FALSE(all->undo);
  EXPECT_EQ(read_file(repo / tracked_raw), "committed\n");
  EXPECT_FALSE(fs::exists(repo / "caf\xe8.txt"));
}

class SubmoduleDiscard : public DiscardTest {
 protected:
  void SetUp() override {
    DiscardTest::SetUp();
    const fs::path library = git_test::init_repo(tmp / "library");
    write_file(library / "lib.c", "v1\n");
    // recorded is the library commit the superproject records for lib.
    recorded = commit_all(library, "v1");
    git(repo, {"submodule", "add", "-q", library.string(), "lib"});
    commit_all(repo, "add the library");
    // The submodule's checkout moves on to a commit the superproject has not recorded.
    write_file(repo / "lib" / "lib.c", "v2\n");
    // moved is the commit the submodule checkout moves to inside lib.
    moved = commit_all(repo / "lib", "v2");
  }
  std::string recorded;
  std::string moved;
};

TEST_F(SubmoduleDiscard, AMovedSubmoduleIsRefusedRatherThanLeftAsItWas) {
  // git reports the submodule as modified by its new commit and nothing else.
  const std::string status = git(repo, {"status", "--porcelain"});
  ASSERT_EQ(status, " M lib\n");
  auto refused = run(git::discard::discard(repo, data, {"lib"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "A submodule is not discarded here.");
  auto all = run(git::discard::discard_all(repo, data));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "A submodule is not discarded here.");
  // After both refusals the submodule stays on its moved commit, status is unchanged and no store
  // exists.
  EXPECT_EQ(git_test::head_oid(repo / "lib"), moved);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), status);
  EXPECT_FALSE(fs::exists(data / "discard"));
}

TEST_F(SubmoduleDiscard, DiscardAllLeavesTheSubmoduleOutOfItsAnswer) {
  write_file(repo / "tracked.txt", "edit\n");
  // With another change present, discard_all goes ahead: tracked.txt is reset, and the moved
  // submodule checkout stays on its commit and out of paths.
  auto result = run(git::discard::discard_all(repo, data));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->paths, std::vector<std::string>{"tracked.txt"});
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
  EXPECT_EQ(git_test::head_oid(repo / "lib"), moved);

  // Once the move is staged, the reset takes it out of the index: that is reported.
  git(repo, {"add", "lib"});
  auto staged = run(git::discard::discard_all(repo, data));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->paths, std::vector<std::string>{"lib"});
  // ls-files --stage prints mode, object id, stage and path; the mode 160000 and its space take
  // seven characters, so substr(7, 40) is the recorded object id.
  EXPECT_EQ(trim(git(repo, {"ls-files", "--stage", "lib"})).substr(7, 40), recorded);
}

TEST_F(DiscardTest, AFifoAtATrackedPathKeepsTheUndo) {
  // pipe is committed as a file and then replaced on disk by a FIFO that nothing writes.
  write_file(repo / "pipe", "a file that became a pipe\n");
  commit_all(repo, "pipe");
  fs::remove(repo / "pipe");
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
  write_file(repo / "tracked.txt", "edit\n");

  // The capture must pass over the FIFO without blocking, so the discard of tracked.txt still has
  // an undo.
  const model::DiscardResult result = discard({"tracked.txt"});
  ASSERT_TRUE(result.undo);
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
  auto undone = undo(*result.undo, {"tracked.txt"});
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(*undone, (model::DiscardUndone{1, 0}));
  EXPECT_EQ(read_file(repo / "tracked.txt"), "edit\n");
  struct stat info;
  ASSERT_EQ(::lstat((repo / "pipe").c_str(), &info), 0);
  // The undo leaves the FIFO where it was.
  EXPECT_TRUE(S_ISFIFO(info.st_mode));

  // Everything at once, too: the pipe itself is put back as the committed file.
  write_file(repo / "other.txt", "edit\n");
  auto all = run(git::discard::discard_all(repo, data));
  ASSERT_TRUE(all) << all.error().message();
  // discard_all counts pipe among the changed paths and replaces the FIFO with the committed file.
  EXPECT_EQ(all->paths, (std::vector<std::string>{"other.txt", "pipe", "tracked.txt"}));
  ASSERT_TRUE(all->undo);
  EXPECT_EQ(read_file(repo / "pipe"), "a file that became a pipe\n");
  // Undoing only other.txt restores that file alone.
  auto back = undo(*all->undo, {"other.txt"});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (model::DiscardUndone{1, 0}));
  EXPECT_EQ(read_file(repo / "other.txt"), "edit\n");
}

}  // namespace

}  // namespace git_discard_test
