/*
 * Exercises the working-file commands through the router, and at the end as direct calls on the
 * runtime. These commands list, read, save and create files, make folders, rename paths and delete
 * to the trash. The fixture commits a few files and makes a folder outside the repository, with a
 * symlink to it inside. It registers every command, manages a Core and marks the repository open
 * by inserting it into the Core's repository table. Router answers are flattened into "ok " or
 * "error " followed by JSON, so each case compares one string. Tests cover listing rules,
 * stale-revision conflicts, refusals that change nothing, moving to a trash under a private data
 * home, and saves held behind the write lock.
 */
#include "commands/repository/working_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/helpers.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/locks.hpp"
#include "git/repo_fixture.hpp"
#include "os/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "workspace/tree_snapshot.hpp"
#include "workspace/working_file.hpp"

namespace commands {
namespace commands_repository_working_files_test {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;
using commands_test::Call;
using git_test::git;
using git_test::write_file;
using model::WorkingFile;
using model::WorkingFileError;
using namespace std::chrono_literals;
using workspace_test::snapshot;

// A repository opened in a managed Core, every command registered, a folder outside the repository
// that links point into, and the home Trash in a data folder of the test's own.
class WorkingFileCommands : public ::testing::Test {
 protected:
  // The symlink is made after the commit, so it stays untracked. Listings show it as one entry,
  // `linkdir`, without entering it.
  WorkingFileCommands() {
    git_test::repo_with_commit(repo_);
    write_file(repo_ / "src/main.c", "int main(void) { return 0; }\n");
    write_file(repo_ / "notes/todo.md", "- one\n");
    git_test::commit_all(repo_, "sources");
    write_file(outside_ / "secret.txt", "secret\n");
    fs::create_directory_symlink(outside_, repo_ / "linkdir");
    register_all(*router_);
    fixture_.app().manage(core_);
    open(repo_);
  }

  // Marks a folder open by inserting a default OpenRepository under the repositories lock, without
  // running open_repository. This lets a plain folder be "open" as well.
  void open(const fs::path& path) { (**core_->repositories->lock())[path] = OpenRepository{}; }
  const fs::path& folder() const { return fixture_.folder(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fixture_.runtime().block_on(std::move(task));
  }

  // A call through the router, started; `answer` waits for it.
  std::unique_ptr<Call> start(const std::string& command, object args) {
    // The Call is returned to the caller so its answer can be awaited later, which lets several
    // calls run at once. dispatch returns false only for a command name that is not registered.
    auto call = std::make_unique<Call>(command, boost::json::serialize(args));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), call->invocation)) << command;
    return call;
  }
  // The answer as text: "ok " and the result's JSON, or "error " and the failure's JSON.
  static std::string answer(Call& call) {
    // The answer is waited for here, and the success or failure JSON is serialized after its
    // prefix.
    auto got = call.get().answer;
    if (!got) return "error " + boost::json::serialize(got.error());
    return "ok " + boost::json::serialize(*got);
  }
  std::string call(const std::string& command, object args) { return answer(*start(command, std::move(args))); }
  // Sets `path` to the repository, replacing any `path` already in `args`.
  object with_path(object args) const {
    args["path"] = repo_.string();
    return args;
  }
  // The message as a serialized JSON string; for example, "conflict" gives `error "conflict"`.
  static std::string error(std::string_view message) { return "error " + boost::json::serialize(value(message)); }
  static std::string json(const WorkingFile& file) { return boost::json::serialize(model::to_json_value(file)); }

  // Set before the application's threads start, restored after they end.
  os_test::TempDir home_;
  // Members initialise in declaration order, so XDG_DATA_HOME points into home_ before fixture_
  // exists. The delete commands' trash is therefore home_/data/Trash.
  test_support::ScopedEnv data_home_{"XDG_DATA_HOME", (home_ / "data").string()};
  commands_test::AppFixture fixture_;
  // These call folder(), which reads fixture_, so they must stay declared after fixture_.
  fs::path repo_ = folder() / "repo";
  fs::path outside_ = folder() / "outside";
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

// ---- Listing ------------------------------------------------------------------------------------

TEST_F(WorkingFileCommands, ListsTheFilesTheEditorMayOpen) {
  // Committed and then removed from disk: a deleted tracked file is not listed.
  write_file(repo_ / "gone.txt", "soon gone\n");
  git_test::commit_all(repo_, "gone");
  fs::remove(repo_ / "gone.txt");
  // The ignored build/ folder and *.log file are left out of the listing below.
  write_file(repo_ / ".gitignore", "build/\n*.log\n");
  write_file(repo_ / "build/out.o", "o");
  write_file(repo_ / "debug.log", "log");
  write_file(repo_ / "new.txt", "untracked\n");
  write_file(repo_ / ".github/ci.yml", "on: push\n");
  // A nested repository inside the work tree is left out as well.
  git_test::repo_with_commit(repo_ / "vendor/nested");
  // Names that are not UTF-8 could not be opened by the text they would show as: left out, and
  // the rest still listed.
  write_file(repo_ / "caf\xe9.txt", "latin-1 name\n");
  // Another name that is not UTF-8, this one inside a subfolder.
  write_file(repo_ / "notes/\xff.md", "");
  // The expected listing is in sorted order and includes the hidden .github folder and the
  // untracked new.txt, but nothing inside linkdir.
  const std::string listed =
      R"({"paths":[".github/ci.yml",".gitignore","README.md","linkdir","new.txt","notes/todo.md","src/main.c"],)"
      R"("truncated":false})";
  EXPECT_EQ(call("list_working_files", with_path({})), "ok " + listed);
  // A doubled trailing slash finds the same open repository.
  EXPECT_EQ(call("list_working_files", {{"path", repo_.string() + "//"}}), "ok " + listed);

  EXPECT_EQ(call("list_working_files", {{"path", (folder() / "elsewhere").string()}}),
            error("This repository is not open."));
  // Once the repository is reserved for removal, listing is refused.
  WorktreeRemovals removal(*core_);
  ASSERT_TRUE(removal.reserve(repo_));
  EXPECT_EQ(call("list_working_files", with_path({})),
            error("This worktree is being removed. Wait for deletion to finish."));
}

TEST_F(WorkingFileCommands, AListingGitCannotGiveFailsWholeWithGitsReason) {
  // A damaged index: git's own words, not those of a missing commit.
  write_file(repo_ / ".git" / "index", std::string(64, 'x'));
  // Git's error output is passed through as the whole failure message.
  EXPECT_EQ(call("list_working_files", with_path({})), error("error: bad signature 0x78787878\nfatal: index file corrupt"));

  // An opened folder that is not (or no longer) a repository.
  const fs::path plain = folder() / "plain";
  fs::create_directories(plain);
  open(plain);
  const std::string got = call("list_working_files", {{"path", plain.string()}});
  const std::string quoted_start = error("fatal: not a git repository");
  // The closing quote is cut from the expected prefix because git's message continues after these
  // words.
  EXPECT_TRUE(got.starts_with(quoted_start.substr(0, quoted_start.size() - 1))) << got;
  fs::remove_all(plain);
  // After the folder is deleted, the check for its existence answers before git is run.
  EXPECT_EQ(call("list_working_files", {{"path", plain.string()}}), error("This folder no longer exists."));
}

// ---- Reading and saving -----------------------------------------------------------------------

TEST_F(WorkingFileCommands, ReadAndSaveThroughTheRouter) {
  const std::string read = call("read_working_file", with_path({{"filePath", "notes/todo.md"}}));
  ASSERT_TRUE(read.starts_with("ok ")) << read;
  // substr(3) drops the "ok " prefix to get the file's JSON.
  const value file = boost::json::parse(read.substr(3));
  // Keys in their order, the path as given.
  const auto& fields = file.as_object();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.begin()[0].key(), "path");
  EXPECT_EQ(fields.begin()[1].key(), "content");
  EXPECT_EQ(fields.begin()[2].key(), "revision");
  EXPECT_EQ(fields.at("path"), value("notes/todo.md"));
  EXPECT_EQ(fields.at("content"), value("- one\n"));

  // The file read above is passed back unchanged as `original`. Its revision is what the save
  // checks against the file on disk.
  const std::string saved =
      call("save_working_file", with_path({{"original", file}, {"content", "- one\n- two\n"}}));
  ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  EXPECT_EQ(os_test::read_text(repo_ / "notes/todo.md"), "- one\n- two\n");
  const value after = boost::json::parse(saved.substr(3));
  EXPECT_EQ(after.at("content"), value("- one\n- two\n"));
  // A save answers the new revision, and a fresh read answers exactly what the save answered.
  EXPECT_NE(after.at("revision"), file.at("revision"));
  EXPECT_EQ(call("read_working_file", with_path({{"filePath", "notes/todo.md"}})), saved);

  // The old copy is stale now: refused, and the file keeps the saved text.
  EXPECT_EQ(call("save_working_file", with_path({{"original", file}, {"content", "- lost\n"}})), error("conflict"));
  EXPECT_EQ(os_test::read_text(repo_ / "notes/todo.md"), "- one\n- two\n");
  // A refused save leaves no file with the edit prefix behind in the folder.
  EXPECT_TRUE(workspace_test::names_with_prefix(repo_ / "notes", ".torva-edit-").empty());
}

TEST_F(WorkingFileCommands, OutsideValuesOfTheFileCommands) {
  // A named pipe that a read must refuse, not block on.
  ASSERT_EQ(::mkfifo((repo_ / "pipe").c_str(), 0644), 0);
  write_file(repo_ / "bad.txt", "caf\xe9\n");
  // 1048577 bytes, one more than 1048576, and refused as tooLarge on both save and create.
  const std::string big(1048577, 'b');
  // A made-up revision that matches no file on disk, so a save from it is a conflict.
  const object original{{"path", "README.md"}, {"content", "hello\n"}, {"revision", "0:0:0:0:0:0:0:0"}};
  struct Case {
    std::string command;
    object args;
    std::string want;
  };
  // The explicit length 14 keeps the embedded NUL, which a plain literal would end at.
  const std::string nul_path("notes\0/todo.md", 14);
  const std::string open_path = repo_.string();
  // File commands answer short codes (unsupported, io, conflict, tooLarge), while folder and path
  // commands answer sentences. A closed repository gives io for file commands and "This repository
  // is not open." for the others.
  const std::vector<Case> cases{
      {"read_working_file", {{"filePath", "../outside/secret.txt"}}, error("unsupported")},
      {"read_working_file", {{"filePath", "/etc/hosts"}}, error("unsupported")},
      {"read_working_file", {{"filePath", ".git/config"}}, error("unsupported")},
      {"read_working_file", {{"filePath", nul_path}}, error("unsupported")},
      {"read_working_file", {{"filePath", "linkdir/secret.txt"}}, error("io")},
      {"read_working_file", {{"filePath", "missing.txt"}}, error("io")},
      {"read_working_file", {{"filePath", "pipe"}}, error("unsupported")},
      {"read_working_file", {{"filePath", "notes"}}, error("unsupported")},
      {"read_working_file", {{"filePath", "bad.txt"}}, error("unsupported")},
      {"read_working_file", {{"path", (folder() / "closed").string()}, {"filePath", "README.md"}}, error("io")},
      {"read_working_file", {}, error("invalid args `filePath` for command `read_working_file`: command read_working_file missing required key filePath")},
      {"save_working_file", {{"original", original}, {"content", "x"}}, error("conflict")},
      {"save_working_file",
       {{"original", object{{"path", ".git/config"}, {"content", ""}, {"revision", ""}}}, {"content", "x"}},
       error("unsupported")},
      {"save_working_file",
       {{"original", object{{"path", "linkdir/secret.txt"}, {"content", "secret\n"}, {"revision", ""}}},
        {"content", "x"}},
       error("io")},
      {"save_working_file", {{"original", original}, {"content", big}}, error("tooLarge")},
      {"save_working_file", {{"original", original}, {"content", std::string("a\0b", 3)}}, error("unsupported")},
      {"save_working_file",
       {{"path", (folder() / "closed").string()}, {"original", original}, {"content", "x"}},
       error("io")},
      {"create_working_file", {{"filePath", "README.md"}, {"content", "x"}}, error("conflict")},
      {"create_working_file", {{"filePath", "../planted.txt"}, {"content", "x"}}, error("unsupported")},
      {"create_working_file", {{"filePath", ".git/hooks/pre-commit"}, {"content", "x"}}, error("unsupported")},
      {"create_working_file", {{"filePath", "linkdir/planted.txt"}, {"content", "x"}}, error("io")},
      {"create_working_file", {{"filePath", "big.txt"}, {"content", big}}, error("tooLarge")},
      {"create_working_file",
       {{"path", (folder() / "closed").string()}, {"filePath", "x.txt"}, {"content", "x"}},
       error("io")},
      {"create_working_directory", {{"target", "../planted"}}, error("This path is not allowed.")},
      {"create_working_directory", {{"target", ".git/planted"}}, error("This path is not allowed.")},
      {"create_working_directory", {{"target", "linkdir/planted"}}, error("The parent folder is not available.")},
      {"create_working_directory", {{"target", "missing/planted"}}, error("The parent folder is not available.")},
      {"create_working_directory", {{"target", "notes"}}, error("This path already exists.")},
      {"create_working_directory", {{"path", (folder() / "closed").string()}, {"target", "x"}},
       error("This repository is not open.")},
      {"rename_working_path", {{"from", "README.md"}, {"to", "notes/todo.md"}}, error("This path already exists.")},
      {"rename_working_path", {{"from", "missing.txt"}, {"to", "x.txt"}}, error("This path does not exist.")},
      {"rename_working_path", {{"from", "README.md"}, {"to", ".git/config"}}, error("This path is not allowed.")},
      {"rename_working_path", {{"from", "README.md"}, {"to", "../README.md"}}, error("This path is not allowed.")},
      {"rename_working_path", {{"from", "README.md"}, {"to", nul_path}}, error("This path is not allowed.")},
      {"rename_working_path", {{"from", "linkdir/secret.txt"}, {"to", "stolen.txt"}},
       error("The parent folder is not available.")},
      {"rename_working_path", {{"path", (folder() / "closed").string()}, {"from", "a"}, {"to", "b"}},
       error("This repository is not open.")},
      {"delete_working_path", {{"target", "../outside"}}, error("This path is not allowed.")},
      {"delete_working_path", {{"target", "/etc/hosts"}}, error("This path is not allowed.")},
      {"delete_working_path", {{"target", ".git/config"}}, error("This path is not allowed.")},
      {"delete_working_path", {{"target", ".git"}}, error("This path is not allowed.")},
      {"delete_working_path", {{"target", "linkdir/secret.txt"}}, error("The parent folder is not available.")},
      {"delete_working_path", {{"target", "missing.txt"}}, error("This path does not exist.")},
      {"delete_working_path", {{"path", (folder() / "closed").string()}, {"target", "README.md"}},
       error("This repository is not open.")},
  };
  // Both trees are snapshotted before every case and compared afterwards, so each refusal must
  // leave them unchanged.
  const auto repository = snapshot(repo_);
  const auto outside = snapshot(outside_);
  for (const Case& c : cases) {
    object args = c.args;
    // Cases without their own `path` target the open repository.
    if (!args.contains("path")) args["path"] = open_path;
    // Cases are labelled by their arguments cut to 200 characters, so the megabyte `big` content
    // does not flood the output.
    EXPECT_EQ(call(c.command, args), c.want) << c.command << " " << boost::json::serialize(c.args).substr(0, 200);
  }
  EXPECT_EQ(snapshot(repo_), repository);
  EXPECT_EQ(snapshot(outside_), outside);
  // No case moved anything to the trash.
  EXPECT_FALSE(fs::exists(home_ / "data/Trash/files"));
  // Refs, index and work tree as git sees them.
  EXPECT_EQ(git(repo_, {"status", "--porcelain", "--untracked-files=all"}), "?? bad.txt\n?? linkdir\n");
}

// ---- Changing the tree --------------------------------------------------------------------------

TEST_F(WorkingFileCommands, CreateRenameAndTrashThroughTheRouter) {
  const std::string made = call("create_working_file", with_path({{"filePath", "notes/new.md"}, {"content", "# New\n"}}));
  ASSERT_TRUE(made.starts_with("ok ")) << made;
  EXPECT_EQ(os_test::read_text(repo_ / "notes/new.md"), "# New\n");
  // The create answer equals a fresh read of the new file, revision included.
  EXPECT_EQ(made, "ok " + json(workspace::working_file::read(repo_, "notes/new.md").value()));
  struct ::stat status {};
  ASSERT_EQ(::stat((repo_ / "notes/new.md").c_str(), &status), 0);
  // Masking with 0077 keeps the group and other permission bits, which must all be clear.
  EXPECT_EQ(status.st_mode & 0077, 0u) << "a new file is private";

  // Commands that produce no value answer JSON null.
  EXPECT_EQ(call("create_working_directory", with_path({{"target", "docs"}})), "ok null");
  EXPECT_TRUE(fs::is_directory(repo_ / "docs"));
  EXPECT_EQ(call("rename_working_path", with_path({{"from", "notes/new.md"}, {"to", "docs/new.md"}})), "ok null");
  EXPECT_EQ(os_test::read_text(repo_ / "docs/new.md"), "# New\n");
  EXPECT_FALSE(fs::exists(repo_ / "notes/new.md"));

  // Deleting a folder moves it whole into the trash, with a .trashinfo record named after it.
  EXPECT_EQ(call("delete_working_path", with_path({{"target", "docs"}})), "ok null");
  EXPECT_FALSE(fs::exists(repo_ / "docs"));
  EXPECT_EQ(os_test::read_text(home_ / "data/Trash/files/docs/new.md"), "# New\n");
  EXPECT_TRUE(fs::exists(home_ / "data/Trash/info/docs.trashinfo"));
  // A tracked file goes the same way; git sees it deleted, nothing else changed.
  EXPECT_EQ(call("delete_working_path", with_path({{"target", "src/main.c"}})), "ok null");
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), " D src/main.c\n?? linkdir\n");
}

TEST_F(WorkingFileCommands, TwoSavesFromOneCopyCannotBothWin) {
  const WorkingFile base = workspace::working_file::read(repo_, "README.md").value();
  const value original = model::to_json_value(base);
  // Both wait for the worktree's write lock, which a git write holds here.
  auto held = std::make_optional(run(git::write_lock(repo_)));
  auto first = start("save_working_file", with_path({{"original", original}, {"content", "first\n"}}));
  auto second = start("save_working_file", with_path({{"original", original}, {"content", "second\n"}}));
  auto made = start("create_working_directory", with_path({{"target", "made"}}));
  // The first check waits 300ms. The other two use 0ms because that time has already passed for
  // them as well.
  EXPECT_FALSE(first->answered_within(300ms));
  EXPECT_FALSE(second->answered_within(0ms));
  EXPECT_FALSE(made->answered_within(0ms));
  EXPECT_EQ(os_test::read_text(repo_ / "README.md"), "hello\n");
  EXPECT_FALSE(fs::exists(repo_ / "made"));
  // Releasing the lock lets the waiting calls run, one at a time.
  held.reset();

  const std::string one = answer(*first);
  const std::string two = answer(*second);
  EXPECT_EQ(answer(*made), "ok null");
  const bool first_won = one.starts_with("ok ");
  // Whichever save runs second finds the revision changed by the first. Exactly one succeeds and
  // the other gets "conflict".
  EXPECT_EQ(first_won ? two : one, error("conflict")) << one << "\n" << two;
  ASSERT_TRUE((first_won ? one : two).starts_with("ok ")) << one << "\n" << two;
  // The file holds the winner's text, and no edit-prefixed files are left in the repository.
  EXPECT_EQ(os_test::read_text(repo_ / "README.md"), first_won ? "first\n" : "second\n");
  EXPECT_TRUE(workspace_test::names_with_prefix(repo_, ".torva-edit-").empty());
}

TEST_F(WorkingFileCommands, BodiesServeWithoutTheShell) {
  auto listed = run(list_working_files(*core_, repo_.string()));
  ASSERT_TRUE(listed) << listed.error();
  // Called directly, the listing gives the same paths as through the router, apart from files
  // these tests add.
  EXPECT_EQ(listed->paths, (std::vector<std::string>{"README.md", "linkdir", "notes/todo.md", "src/main.c"}));
  EXPECT_FALSE(listed->truncated);

  auto read = run(read_working_file(*core_, repo_, "src/main.c"));
  ASSERT_TRUE(read);
  auto saved = run(save_working_file(*core_, repo_, *read, "int main(void) { return 1; }\n"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->path, "src/main.c");
  auto created = run(create_working_file(*core_, repo_, "src/util.c", ""));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->content, "");
  // Folder and path commands return std::expected<void, std::string>, so success compares equal to
  // an empty expected.
  EXPECT_EQ(run(create_working_directory(*core_, repo_, "include")), (std::expected<void, std::string>{}));
  EXPECT_EQ(run(rename_working_path(*core_, repo_, "src/util.c", "include/util.h")),
            (std::expected<void, std::string>{}));
  EXPECT_EQ(run(delete_working_path(*core_, repo_, "include")), (std::expected<void, std::string>{}));
  // The deleted folder's file is found in the trash under its old name.
  EXPECT_EQ(os_test::read_text(home_ / "data/Trash/files/include/util.h"), "");

  const fs::path closed = folder() / "closed";
  // For a folder that is not open, read and create fail with the io code, while delete fails with
  // the not-open sentence.
  EXPECT_EQ(run(read_working_file(*core_, closed, "README.md")).error(), WorkingFileError::io);
  EXPECT_EQ(run(create_working_file(*core_, closed, "x", "")).error(), WorkingFileError::io);
  EXPECT_EQ(run(delete_working_path(*core_, closed, "README.md")).error(), "This repository is not open.");
}

}  // namespace
}  // namespace commands_repository_working_files_test
}  // namespace commands
