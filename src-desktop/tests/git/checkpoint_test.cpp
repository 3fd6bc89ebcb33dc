// Checkpoints in a private object store: capture, comparison, file patches and restore against real
// repositories, and the store command's own pieces.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "git/checkpoint.hpp"
#include "repo_fixture.hpp"
#include "runtime/runtime.hpp"

namespace git_checkpoint_test {

namespace {

namespace fs = std::filesystem;
using git_test::commit_all;
using git_test::git;
using git_test::read_file;
using git_test::write_file;
using namespace std::chrono_literals;

// Counts the entries in the store folder whose names start with "index-", the prefix the tests
// treat as a leftover temporary index. A missing or unreadable store counts as 0, because the
// error code ends the loop instead of throwing.
std::size_t index_files(const fs::path& store) {
  std::size_t n = 0;
  std::error_code ec;
  // increment(ec) is used rather than ++ so that a failure part-way through the listing ends the
  // count quietly.
  for (fs::directory_iterator it(store, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with("index-")) ++n;
  return n;
}

// The files of a tree as git lists them from the store.
std::string tree_listing(const fs::path& repo, const fs::path& store, const std::string& tree) {
  // The repository's object folder is passed along with the store, so ls-tree can read a tree that
  // exists only in the store. std::nullopt leaves the worktree's own index in effect.
  os::Command command = git::checkpoint::store_command(repo, store, repo / ".git" / "objects", std::nullopt,
                                                       {"ls-tree", "-r", "--name-only", tree});
  auto output = os::run_blocking(std::move(command));
  // Throwing ends the test at once, instead of letting it compare against empty output.
  if (!output || !output->status.success()) throw std::runtime_error("ls-tree failed");
  return output->out;
}

// Prints one blob of a stored tree using git's "tree:path" form, read through the same store
// command as tree_listing.
std::string blob_at(const fs::path& repo, const fs::path& store, const std::string& tree, const std::string& path) {
  os::Command command = git::checkpoint::store_command(repo, store, repo / ".git" / "objects", std::nullopt,
                                                       {"cat-file", "-p", tree + ":" + path});
  auto output = os::run_blocking(std::move(command));
  if (!output || !output->status.success()) throw std::runtime_error("cat-file failed");
  return output->out;
}

// Accepts 4 to 64 hex digits in either case. "abcd" (4 digits) and 64 'F's pass, while 3 digits,
// 65 digits and the non-hex "g" fail.
TEST(TreeId, FourToSixtyFourHexDigits) {
  EXPECT_TRUE(git::checkpoint::is_tree_id("abcd"));
  EXPECT_TRUE(git::checkpoint::is_tree_id(std::string(64, 'F')));
  EXPECT_FALSE(git::checkpoint::is_tree_id("abc"));
  EXPECT_FALSE(git::checkpoint::is_tree_id(std::string(65, 'a')));
  EXPECT_FALSE(git::checkpoint::is_tree_id("abcg"));
  // check_tree_id turns the refusal into an error, so an argument such as "-p" that git would take
  // as an option never reaches a command line.
  auto refused = git::checkpoint::check_tree_id("-p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Could not read the git output: not a tree id: \"-p\"");
}

TEST(FilterDrivers, NamesBetweenPrefixAndSuffix) {
  using git::checkpoint::filter_drivers;
  // The explicit lengths keep the embedded NUL separators, which the char* constructor would stop
  // at. Three keys for one driver still give "lfs" once.
  EXPECT_EQ(filter_drivers(std::string("filter.lfs.clean\0filter.lfs.process\0filter.lfs.smudge\0", 54)),
            (std::vector<std::string>{"lfs"}));
  // Names come back sorted and without duplicates. Everything between "filter." and the final key
  // part is the name, dots included, so "filter.a.b.clean" gives "a.b".
  EXPECT_EQ(filter_drivers(std::string("filter.b.clean\0filter.a.process\0filter.a.b.clean\0", 49)),
            (std::vector<std::string>{"a", "a.b", "b"}));
  // Prefix and suffix overlapping name nothing; an empty name between them is a name.
  EXPECT_EQ(filter_drivers(std::string("filter.clean\0filter.process\0", 28)), std::vector<std::string>{});
  EXPECT_EQ(filter_drivers(std::string("filter..clean\0", 14)), (std::vector<std::string>{""}));
  // A name holding the byte \xff is dropped, and so is a key outside the filter section, so
  // nothing is listed.
  EXPECT_EQ(filter_drivers(std::string("filter.x\xff.clean\0core.clean\0", 27)), std::vector<std::string>{});
  EXPECT_EQ(filter_drivers(""), std::vector<std::string>{});
}

// Each NUL-separated record starts with a status letter. Per the test name, "S" (skip-worktree)
// and lowercase letters such as "h" (assume-unchanged) mark hidden entries, and "H", "C" and "M"
// do not.
TEST(HiddenEntries, SkipWorktreeOrAssumeUnchanged) {
  using git::checkpoint::has_hidden_entries;
  EXPECT_FALSE(has_hidden_entries(""));
  EXPECT_FALSE(has_hidden_entries(std::string("H a\0C b\0M c\0", 12)));
  EXPECT_TRUE(has_hidden_entries(std::string("H a\0S b\0", 8)));
  EXPECT_TRUE(has_hidden_entries(std::string("h a\0", 4)));
  // The leading NUL makes an empty first record, which counts as not hidden, and the "H" record
  // after it is visible as well.
  EXPECT_FALSE(has_hidden_entries(std::string("\0H a\0", 5)));
}

TEST(OverrideArgs, ThreeSettingsPerDriverAndNoEqualsSign) {
  // Each driver gets three -c settings: empty clean and process commands, and required=false. With
  // these, no filter program can run and a missing filter cannot fail the command.
  auto args = git::checkpoint::override_args({"lfs"});
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (git::Args{"-c", "filter.lfs.clean=", "-c", "filter.lfs.process=", "-c", "filter.lfs.required=false"}));
  // A driver name holding "=" is refused, and the whole call fails even though "ok" on its own
  // would pass.
  auto refused = git::checkpoint::override_args({"ok", "a=b"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Checkpoints are not available with this filter driver.");
}

// When a TempIndex is destroyed, it removes both the index file and its ".lock" sibling. For a
// path that was never created, destruction does nothing and does not throw.
TEST(TempIndex, RemovesTheIndexAndItsLock) {
  git_test::TempDir tmp;
  const fs::path index = tmp / "index-x";
  write_file(index, "i");
  write_file(tmp / "index-x.lock", "l");
  { git::checkpoint::TempIndex owner(index); }
  EXPECT_FALSE(fs::exists(index));
  EXPECT_FALSE(fs::exists(tmp / "index-x.lock"));
  // Never created: nothing happens.
  { git::checkpoint::TempIndex owner(tmp / "index-never"); }
}

// The first line is the git folder, from which objects is derived ("/r/.git" gives
// "/r/.git/objects"). The second line is the index path, taken as given. With fewer than two lines
// the result is a parse error.
TEST(RepoPaths, TwoLinesOrParseError) {
  auto paths = git::checkpoint::parse_repo_paths("/r/.git\n/r/.git/worktrees/w/index\n");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->objects, fs::path("/r/.git/objects"));
  EXPECT_EQ(paths->index, fs::path("/r/.git/worktrees/w/index"));
  auto short_output = git::checkpoint::parse_repo_paths("/r/.git\n");
  ASSERT_FALSE(short_output);
  EXPECT_EQ(short_output.error().message(), "Could not read the git output: Could not read the repository paths.");
}

class CheckpointTest : public git_test::GitTest {
 protected:
  void SetUp() override {
    repo = git_test::init_repo(tmp / "repo");
    // The store folder is not created here. The sparse-checkout test relies on it being absent
    // until a capture succeeds.
    store = tmp / "store" / "thread";
  }

  // Runs the capture to completion on the fixture's runtime and throws its error message, so tests
  // can use the tree id directly.
  std::string capture() {
    auto tree = run(git::checkpoint::capture(repo, store));
    if (!tree) throw std::runtime_error(tree.error().message());
    return *tree;
  }

  fs::path repo;
  fs::path store;
};

TEST_F(CheckpointTest, StoreCommandUsesTheStoreAndKeepsTheWorktreesIndexByDefault) {
  write_file(repo / "a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  // No capture has run yet to create the store, so its objects folder is made by hand before the
  // raw command uses it.
  fs::create_directories(store / "objects");
  // Without an index file the command sees the worktree's own index (GIT_INDEX_FILE stays removed,
  // even when the caller's environment has one).
  ::setenv("GIT_INDEX_FILE", (tmp / "elsewhere").c_str(), 1);
  auto listed = os::run_blocking(git::checkpoint::store_command(repo, store, repo / ".git" / "objects", std::nullopt,
                                                                {"ls-files"}));
  ::unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(listed && listed->status.success());
  EXPECT_EQ(listed->out, "a.txt\n");

  // New objects go to the store, never into the repository.
  auto written = os::run_blocking(git::checkpoint::store_command(repo, store, repo / ".git" / "objects",
                                                                 std::nullopt, {"hash-object", "-w", "--stdin"}),
                                  os::RunLimits{.input = std::string("store only\n")});
  ASSERT_TRUE(written && written->status.success());
  const std::string oid = git_test::trim(written->out);
  // Loose objects live under objects/<first two hex digits>/<rest>, so this path shows the blob
  // was written into the store.
  EXPECT_TRUE(fs::exists(store / "objects" / oid.substr(0, 2) / oid.substr(2)));
  // cat-file -e exits non-zero for a missing object, showing the repository never received the
  // blob.
  EXPECT_NE(git_test::try_git(repo, {"cat-file", "-e", oid}).code, 0);
}

TEST_F(CheckpointTest, CaptureRecordsTrackedAndUntrackedFilesWithoutTouchingTheRepository) {
  write_file(repo / "tracked.txt", "one\n");
  write_file(repo / ".gitignore", "ignored.log\n");
  commit_all(repo, "first");
  write_file(repo / "tracked.txt", "two\n");
  write_file(repo / "new file.txt", "new\n");
  write_file(repo / "ignored.log", "noise\n");
  // Staging changes the index, so the byte comparison below would catch a capture that rewrote it.
  git(repo, {"add", "tracked.txt"});  // something staged, to see the index stays as it was
  const std::string index_before = read_file(repo / ".git" / "index");
  const std::string refs_before = git(repo, {"for-each-ref"});

  const std::string tree = capture();
  // The ignored file is absent, while the untracked file with a space in its name is present.
  // tracked.txt holds the worktree content.
  EXPECT_EQ(tree_listing(repo, store, tree), ".gitignore\nnew file.txt\ntracked.txt\n");
  EXPECT_EQ(blob_at(repo, store, tree, "tracked.txt"), "two\n");

  EXPECT_EQ(read_file(repo / ".git" / "index"), index_before);
  EXPECT_EQ(git(repo, {"for-each-ref"}), refs_before);
  EXPECT_NE(git_test::try_git(repo, {"cat-file", "-e", tree}).code, 0);  // the tree lives in the store only
  // Any temporary index used during the capture was removed before capture returned.
  EXPECT_EQ(index_files(store), 0u);

  // An unchanged worktree gives the same tree.
  EXPECT_EQ(capture(), tree);
}

TEST_F(CheckpointTest, RepositoryWithoutCommitsOrIndex) {
  // With no commit and no index, the capture still picks up untracked files and honours
  // .gitignore. It must also not create the repository's index.
  write_file(repo / "first.txt", "hello\n");
  write_file(repo / ".gitignore", "*.tmp\n");
  write_file(repo / "scratch.tmp", "x\n");
  ASSERT_FALSE(fs::exists(repo / ".git" / "index"));
  const std::string tree = capture();
  EXPECT_EQ(tree_listing(repo, store, tree), ".gitignore\nfirst.txt\n");
  EXPECT_FALSE(fs::exists(repo / ".git" / "index"));
}

TEST_F(CheckpointTest, HiddenIndexEntriesAreRebuiltFromHead) {
  write_file(repo / "config.ini", "original\n");
  write_file(repo / "other.txt", "x\n");
  commit_all(repo, "first");
  write_file(repo / "config.ini", "edited\n");
  write_file(repo / "other.txt", "y\n");
  // Skip-worktree and assume-unchanged flags would hide these edits from an index-based listing.
  // The expected blobs show the capture still records the edited content.
  git(repo, {"update-index", "--skip-worktree", "config.ini"});
  git(repo, {"update-index", "--assume-unchanged", "other.txt"});
  const std::string tree = capture();
  EXPECT_EQ(blob_at(repo, store, tree, "config.ini"), "edited\n");
  EXPECT_EQ(blob_at(repo, store, tree, "other.txt"), "y\n");
}

TEST_F(CheckpointTest, SparseCheckoutIsRefusedBeforeTheStoreExists) {
  write_file(repo / "a.txt", "a\n");
  commit_all(repo);
  git(repo, {"config", "core.sparseCheckout", "true"});
  // The refusal comes before the store folder is made, so a refused capture leaves nothing on
  // disk. With the setting off, the same store path works.
  auto tree = run(git::checkpoint::capture(repo, store));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(), "Checkpoints are not available in a sparse checkout.");
  EXPECT_FALSE(fs::exists(store));

  git(repo, {"config", "core.sparseCheckout", "false"});
  EXPECT_TRUE(run(git::checkpoint::capture(repo, store)));
}

TEST_F(CheckpointTest, FilterDriversAreSwitchedOffAndOddNamesRefused) {
  write_file(repo / ".gitattributes", "*.bin filter=lfs\n");
  write_file(repo / "data.bin", "raw content\n");
  commit_all(repo);
  write_file(repo / "data.bin", "changed content\n");
  // A clean command that would fail the capture if it ran.
  git(repo, {"config", "filter.lfs.clean", "false"});
  git(repo, {"config", "filter.lfs.required", "true"});
  const std::string tree = capture();
  EXPECT_EQ(blob_at(repo, store, tree, "data.bin"), "changed content\n");

  // A driver name holding "=" makes the whole capture fail with the same refusal that
  // override_args gives.
  git(repo, {"config", "filter.a=b.clean", "cat"});
  auto refused = run(git::checkpoint::capture(repo, store));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Checkpoints are not available with this filter driver.");
}

TEST_F(CheckpointTest, ChangesAndFilePatchBetweenTwoCheckpoints) {
  write_file(repo / "keep.txt", "1\n2\n3\n");
  write_file(repo / "move me.txt", "some\nlines\nthat\nmove\n");
  write_file(repo / "gone.txt", "bye\n");
  commit_all(repo);
  const std::string before = capture();
  write_file(repo / "keep.txt", "1\n2\nthree\n4\n");
  fs::rename(repo / "move me.txt", repo / "moved.txt");
  fs::remove(repo / "gone.txt");
  // The embedded zero bytes make git treat this file as binary.
  write_file(repo / "blob.bin", std::string("\0\1\2", 3));
  const std::string after = capture();

  auto files = run(git::checkpoint::changes(repo, store, before, after));
  ASSERT_TRUE(files) << files.error().message();
  // Four changes: one modified file, one rename detected from identical content, one deletion, and
  // one added binary file.
  ASSERT_EQ(files->size(), 4u);
  std::map<std::string, model::CommitFile> by_path;
  for (const auto& f : *files) by_path[f.path] = f;
  EXPECT_EQ(by_path["keep.txt"].kind, model::ChangeKind::modified);
  // "3" became "three" and "4" was added, so there are 2 additions and 1 deletion.
  EXPECT_EQ(by_path["keep.txt"].additions, 2u);
  EXPECT_EQ(by_path["keep.txt"].deletions, 1u);
  EXPECT_EQ(by_path["moved.txt"].kind, model::ChangeKind::renamed);
  EXPECT_EQ(by_path["moved.txt"].original_path, "move me.txt");
  EXPECT_EQ(by_path["gone.txt"].kind, model::ChangeKind::deleted);
  EXPECT_EQ(by_path["blob.bin"].kind, model::ChangeKind::added);
  EXPECT_FALSE(by_path["blob.bin"].additions.has_value());  // binary: no line counts

  // Comparing a tree with itself gives an empty list, not an error.
  auto same = run(git::checkpoint::changes(repo, store, after, after));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());

  auto patch = run(git::checkpoint::file_patch(repo, store, before, after, "keep.txt", std::nullopt));
  ASSERT_TRUE(patch) << patch.error().message();
  EXPECT_NE(patch->patch.find("+three"), std::string::npos);
  EXPECT_FALSE(patch->binary);
  auto binary = run(git::checkpoint::file_patch(repo, store, before, after, "blob.bin", std::nullopt));
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  // Passing the old path makes the patch a rename, with "rename from" headers.
  auto renamed = run(git::checkpoint::file_patch(repo, store, before, after, "moved.txt", "move me.txt"));
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->patch.find("rename from move me.txt"), std::string::npos);

  // Bad ids and paths are refused before git runs.
  auto bad_tree = run(git::checkpoint::changes(repo, store, "abc", after));
  ASSERT_FALSE(bad_tree);
  EXPECT_EQ(bad_tree.error().message(), "Could not read the git output: not a tree id: \"abc\"");
  // A path that climbs out of the worktree is refused with its own message, also before git runs.
  auto bad_path = run(git::checkpoint::file_patch(repo, store, before, after, "../outside", std::nullopt));
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(), "\"../outside\" is not a path in the repository.");

  // A store without its object folder: git would find no repository and compare two files instead.
  fs::remove_all(store / "objects");
  auto no_store = run(git::checkpoint::file_patch(repo, store, before, after, "keep.txt", std::nullopt));
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().message(), "The checkpoint store is unavailable.");
  // A store path that never existed gives the same message as a store with its objects folder
  // gone.
  auto elsewhere = run(git::checkpoint::file_patch(repo, tmp / "never", before, after, "keep.txt", std::nullopt));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "The checkpoint store is unavailable.");
}

TEST_F(CheckpointTest, RestorePutsBackOrDeletesTheChosenPaths) {
  write_file(repo / "a.txt", "a\n");
  write_file(repo / "b.txt", "b\n");
  write_file(repo / "dir" / "c.txt", "c\n");
  commit_all(repo);
  const std::string tree = capture();
  const std::string index_before = read_file(repo / ".git" / "index");

  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "b.txt", "also changed\n");
  write_file(repo / "new.txt", "new\n");
  write_file(repo / "gone-now.txt", "x\n");
  // gone-now.txt is neither in the tree nor on disk, so asking to restore it must not fail.
  fs::remove(repo / "gone-now.txt");
  fs::create_directories(repo / "became-folder");
  // The link points outside the worktree. Its target is written after the link, and restore must
  // leave it intact.
  ASSERT_EQ(::symlink((tmp / "target.txt").c_str(), (repo / "link").c_str()), 0);
  write_file(tmp / "target.txt", "outside\n");

  // Only the listed paths are touched. Each one is either written back from the tree or deleted
  // when the tree lacks it.
  auto done = run(git::checkpoint::restore(repo, store, tree,
                                           {"a.txt", "new.txt", "gone-now.txt", "became-folder", "link"}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(repo / "a.txt"), "a\n");
  EXPECT_EQ(read_file(repo / "b.txt"), "also changed\n");  // not asked for
  EXPECT_FALSE(fs::exists(repo / "new.txt"));              // not in the tree: deleted
  EXPECT_TRUE(fs::is_directory(repo / "became-folder"));    // a folder is left alone
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "link")));  // the link itself goes
  EXPECT_EQ(read_file(tmp / "target.txt"), "outside\n");        // not its target
  // The restore works through a private index. The repository's index bytes are unchanged, and no
  // index-* file is left in the store.
  EXPECT_EQ(read_file(repo / ".git" / "index"), index_before);
  EXPECT_EQ(index_files(store), 0u);

  // An empty path list succeeds as a no-op.
  auto nothing = run(git::checkpoint::restore(repo, store, tree, {}));
  EXPECT_TRUE(nothing);
}

TEST_F(CheckpointTest, TheRepositorysHooksDoNotHearOfThePrivateIndex) {
  write_file(repo / "a.txt", "a\n");
  commit_all(repo);
  const std::string plain = capture();
  const fs::path canary = tmp / "canary";
  const fs::path hook = repo / ".git" / "hooks" / "post-index-change";
  // The hook appends its arguments to the canary file. The read-tree below proves the hook fires,
  // and the canary is then deleted so only later calls could recreate it.
  write_file(hook, "#!/bin/sh\necho \"$@\" >> '" + canary.string() + "'\n");
  // Git runs only executable hooks, so without this permission the check above would never see the
  // canary.
  fs::permissions(hook, fs::perms::owner_all);
  git(repo, {"read-tree", "HEAD"});  // the hook runs for the repository's own index
  ASSERT_TRUE(fs::exists(canary));
  fs::remove(canary);

  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "new.txt", "new\n");
  const std::string changed = capture();
  EXPECT_NE(changed, plain);
  auto done = run(git::checkpoint::restore(repo, store, plain, {"a.txt", "new.txt"}));
  ASSERT_TRUE(done) << done.error().message();
  // Capturing again equals the first capture, so a.txt was reverted and new.txt was deleted.
  EXPECT_EQ(capture(), plain);
  EXPECT_FALSE(fs::exists(canary)) << read_file(canary);
}

TEST_F(CheckpointTest, RestoreChecksOutInGroupsOf200) {
  // 201 paths is one more than the group size, so the last path falls into a second group.
  // Checking f0 and f200 covers the first group and the last.
  for (int i = 0; i < 201; ++i) write_file(repo / "many" / ("f" + std::to_string(i)), std::to_string(i));
  commit_all(repo);
  const std::string tree = capture();
  std::vector<std::string> paths;
  for (int i = 0; i < 201; ++i) {
    write_file(repo / "many" / ("f" + std::to_string(i)), "changed");
    paths.push_back("many/f" + std::to_string(i));
  }
  ASSERT_TRUE(run(git::checkpoint::restore(repo, store, tree, paths)));
  EXPECT_EQ(read_file(repo / "many" / "f0"), "0");
  EXPECT_EQ(read_file(repo / "many" / "f200"), "200");
}

TEST_F(CheckpointTest, RestoreNeverDeletesThroughALinkedFolder) {
  write_file(repo / "a.txt", "a\n");
  commit_all(repo);
  const std::string tree = capture();
  // "sub" is now a link to a folder outside the worktree; "sub/victim" is not in the tree.
  fs::create_directories(tmp / "outside");
  write_file(tmp / "outside" / "victim", "keep me\n");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (repo / "sub").c_str()), 0);

  auto refused = run(git::checkpoint::restore(repo, store, tree, {"sub/victim"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The file list changed. Refresh and try again.");
  EXPECT_EQ(read_file(tmp / "outside" / "victim"), "keep me\n");
}

TEST_F(CheckpointTest, AnAbandonedCaptureLeavesNoTemporaryIndex) {
  // 1500 files over 30 folders, a third of them changed, make a capture slow enough for the
  // shortest limits to cut it off.
  for (int i = 0; i < 1500; ++i) write_file(repo / "d" / std::to_string(i % 30) / ("f" + std::to_string(i)), "x");
  commit_all(repo);
  for (int i = 0; i < 1500; i += 3) write_file(repo / "d" / std::to_string(i % 30) / ("f" + std::to_string(i)), "y");

  bool abandoned_once = false;
  // Limits rise from 1 ms to 400 ms, so early ones cancel the capture mid-way and later ones may
  // let it finish. Either way no temporary index may remain.
  for (auto limit : {1ms, 5ms, 20ms, 60ms, 150ms, 400ms}) {
    auto finished = rt.block_on(runtime::timeout(git::checkpoint::capture(repo, store), limit));
    if (!finished) abandoned_once = true;
    EXPECT_EQ(index_files(store), 0u) << "after a limit of " << limit.count() << " ms";
  }
  // At least one limit must have cut a capture short, or the loop would have said nothing about
  // abandoned captures.
  EXPECT_TRUE(abandoned_once);
  // The repository's own index was never involved.
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
}

}  // namespace

}  // namespace git_checkpoint_test
