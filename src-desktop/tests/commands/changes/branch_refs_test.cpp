/*
 * Tests the commands that create, rename and track branches and create tags, mostly by calling
 * them directly on the clone and once through the router. The fixture gives main two commits
 * (first_ and second_) and publishes an author branch "feature/x" into origin/feature/x. Refusal
 * tests take state() before their loop and compare it after each case, so a refused call must
 * leave refs, HEAD, index, working files and stashes exactly as they were. Archive marks are read
 * back through projects::archive from the Core's data folder, keyed by the repository path text.
 */
#include "commands/changes/branch_refs.hpp"

#include <optional>

#include "commands/changes/branch_fixture.hpp"
#include "projects/archive.hpp"

namespace commands_test {
namespace commands_changes_branch_refs_test {
namespace {

using boost::json::object;
using boost::json::value;
using Text = std::expected<std::string, std::string>;
namespace archive = projects::archive;

class BranchRefCommands : public BranchCommandsTest {
 protected:
  // first_ is the commit the clone got from origin and second_ is a local commit on top of it that
  // is never pushed. feature/x is branched from the author's main, which is first_, so feature_ is
  // a child of first_ and not of second_.
  BranchRefCommands() {
    first_ = oid_of("main");
    git_test::write_file(repo() / "second.txt", "2\n");
    git_test::commit_all(repo(), "second");
    second_ = oid_of("main");
    feature_ = author_branch("feature/x", "main", "x.txt", "x\n");
    publish("feature/x");
  }

  // Each wrapper runs the command's coroutine to completion on the fixture's runtime and returns
  // its text or its error text.
  Text create_branch(const std::string& name, std::optional<std::string> start, bool checkout) {
    return run(commands::create_branch(core(), repo(), name, std::move(start), checkout));
  }
  Text rename_branch(const fs::path& path, const std::string& name, const std::string& new_name) {
    return run(commands::rename_branch(core(), path, name, new_name));
  }
  Text track(const std::string& name) { return run(commands::track_remote_branch(core(), repo(), name)); }
  Text create_tag(const std::string& name, const std::string& oid, std::optional<std::string> message) {
    return run(commands::create_tag(core(), repo(), name, oid, std::move(message)));
  }

  // A load failure fails the test through EXPECT and yields an empty list. A key with no entry
  // also yields an empty list, so "no marks" and "no key" look the same here.
  std::vector<std::string> marks(const std::string& key) {
    auto loaded = archive::load(core().data_dir);
    EXPECT_TRUE(loaded) << loaded.error();
    if (!loaded || !loaded->contains(key)) return {};
    return loaded->at(key);
  }
  fs::path marks_file() { return core().data_dir / archive::file_name; }

  std::string first_;
  std::string second_;
  std::string feature_;
};

using Names = std::vector<std::string>;

TEST_F(BranchRefCommands, CreatesABranchAtHeadOrAtACommitAndSwitchesWhenAsked) {
  struct Case {
    std::string name;
    std::optional<std::string> start;
    bool checkout;
    std::string text;
    std::string at;
  };
  // A seven-character prefix of first_ is accepted as a start point, while the refusal test shows
  // "abc" is not. "+plus" shows a leading plus is kept as part of a branch name and not read as a
  // forced refspec.
  const Case cases[] = {
      {"plain", std::nullopt, false, "", second_},
      {"from-first", first_.substr(0, 7), false, "", first_},
      {"switched", std::nullopt, true, "Switched to a new branch 'switched'", second_},
      {"switched-first", first_, true, "Switched to a new branch 'switched-first'", first_},
      // A valid branch name to git, if an odd one.
      {"+plus", std::nullopt, false, "", second_},
  };
  // Switching back to main first matters because a branch without a start point is made at HEAD.
  // After "switched-first", HEAD sits at first_, so "+plus" would otherwise land there instead of
  // at second_.
  for (const Case& c : cases) {
    git(repo(), {"switch", "-q", "main"});
    auto created = create_branch(c.name, c.start, c.checkout);
    ASSERT_TRUE(created) << c.name << ": " << created.error();
    EXPECT_EQ(*created, c.text);
    EXPECT_EQ(oid_of("refs/heads/" + c.name), c.at);
    EXPECT_EQ(head_branch(repo()), c.checkout ? c.name : "main") << c.name;
  }
  // Creating branches, checked out or not, reports no telemetry events.
  EXPECT_TRUE(telemetry().take_events().empty());
}

TEST_F(BranchRefCommands, BranchCreationRefusalsChangeNothing) {
  // The uncommitted change to a tracked file is part of the snapshot, so refused checkout cases
  // must also leave the working file alone.
  git_test::write_file(repo() / "second.txt", "changed\n");
  const auto parse = [](const std::string& value) {
    return "Could not read the git output: not a commit hash: \"" + value + "\"";
  };
  struct Case {
    std::string name;
    std::optional<std::string> start;
    bool checkout;
    std::string text;
  };
  // Name checks run before git, so "-x" and "@{-1}" never reach it, while a duplicate "main"
  // reaches git and returns git's own fatal line. Start points must parse as a commit hash first:
  // "main", "", "-x", three characters, 65 characters and a non-hex "g" all fail that parse. Forty
  // hex digits pass the parse and reach git, which refuses a commit it does not have.
  const Case cases[] = {
      {"-x", std::nullopt, true, "\"-x\" is not a valid name."},
      {"a b", std::nullopt, false, "\"a b\" is not a valid name."},
      {"HEAD", std::nullopt, false, "\"HEAD\" is not a valid name."},
      {"", std::nullopt, false, "\"\" is not a valid name."},
      {"a:b", std::nullopt, false, "\"a:b\" is not a valid name."},
      {"a:b", std::nullopt, true, "\"a:b\" is not a valid name."},
      {"@{-1}", std::nullopt, true, "\"@{-1}\" is not a valid name."},
      {"main", std::nullopt, false, "fatal: a branch named 'main' already exists"},
      {"main", std::nullopt, true, "fatal: a branch named 'main' already exists"},
      // A start point is a commit id, never a branch name or an option.
      {"new", "main", false, parse("main")},
      {"new", "", true, parse("")},
      {"new", "-x", false, parse("-x")},
      {"new", "abc", false, parse("abc")},
      {"new", std::string(65, 'a'), false, parse(std::string(65, 'a'))},
      {"new", "abcg", false, parse("abcg")},
      {"new", std::string(40, 'a'), false, "fatal: not a valid branch point: '" + std::string(40, 'a') + "'"},
  };
  const std::string before = state(repo());
  for (const Case& c : cases) {
    auto refused = create_branch(c.name, c.start, c.checkout);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.text) << c.name << " " << c.start.value_or("(none)");
    EXPECT_EQ(state(repo()), before) << c.name;
  }
  // A path that is not among the open repositories is refused with the command's own text, before
  // any git call.
  EXPECT_EQ(outcome(run(commands::create_branch(core(), folder() / "elsewhere", "x", std::nullopt, false))),
            failed("This repository is not open."));
}

// The archive key is the path text exactly as passed, so repo() and repo() + "/" are two separate
// entries.
TEST_F(BranchRefCommands, RenamingCarriesTheArchivedMarkUnderThePathAsGiven) {
  const std::string key = repo().string();
  git(repo(), {"branch", "old"});
  git(repo(), {"branch", "plain"});
  ASSERT_TRUE(archive::set(core().data_dir, key, "other", true));
  ASSERT_TRUE(archive::set(core().data_dir, key, "old", true));
  // The same repository under another text is another key, untouched by the rename.
  ASSERT_TRUE(archive::set(core().data_dir, key + "/", "old", true));

  auto renamed = rename_branch(repo(), "old", "new");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, "");
  EXPECT_EQ(oid_of("refs/heads/new"), second_);
  EXPECT_NE(git_test::try_git(repo(), {"rev-parse", "--verify", "--quiet", "refs/heads/old"}).code, 0);
  // The mark moves from "old" to "new" under the same key, and the list goes from {"other", "old"}
  // to {"other", "new"}.
  EXPECT_EQ(marks(key), (Names{"other", "new"}));
  EXPECT_EQ(marks(key + "/"), (Names{"old"}));

  // A branch that was not archived takes no mark, and a stale mark of its new name goes.
  ASSERT_TRUE(archive::set(core().data_dir, key, "fresh", true));
  // "plain" had no mark, so the rename adds none, and the stale "fresh" mark set just before is
  // dropped.
  ASSERT_TRUE(rename_branch(repo(), "plain", "fresh"));
  EXPECT_EQ(marks(key), (Names{"other", "new"}));
}

TEST_F(BranchRefCommands, RenamingWithoutMarksWritesNoFile) {
  git(repo(), {"branch", "old"});
  // With no marks to carry, the rename must not create the data folder, let alone the marks file.
  ASSERT_TRUE(rename_branch(repo(), "old", "new"));
  EXPECT_FALSE(fs::exists(marks_file()));
  EXPECT_FALSE(fs::exists(core().data_dir));
}

TEST_F(BranchRefCommands, AnUnreadableMarksFileLeavesTheRenameDoneAndTheFileAsItWas) {
  git(repo(), {"branch", "old"});
  fs::create_directories(core().data_dir);
  git_test::write_file(marks_file(), "{not json");
  // The git rename still succeeds: the answer is a success whose text starts with a newline and
  // notes the failed mark update. The malformed file keeps its bytes.
  auto renamed = rename_branch(repo(), "old", "new");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, "\nThe branch was renamed, but its archive preference could not be updated.");
  EXPECT_EQ(oid_of("refs/heads/new"), second_);
  EXPECT_EQ(git_test::read_file(marks_file()), "{not json");
}

TEST_F(BranchRefCommands, RenameRefusalsChangeNeitherRefsNorMarks) {
  const std::string key = repo().string();
  git(repo(), {"branch", "old"});
  git(repo(), {"branch", "taken"});
  ASSERT_TRUE(archive::set(core().data_dir, key, "old", true));
  struct Case {
    std::string name;
    std::string new_name;
    std::string text;
  };
  // Equal names are caught before any name check. In "a b" -> "-x", only the old name is reported,
  // so the old name is checked before the new one. "taken" and "absent" pass the checks and return
  // git's fatal lines.
  const Case cases[] = {
      {"old", "old", "The branch is already named \"old\"."},
      {"-x", "new", "\"-x\" is not a valid name."},
      {"old", "-x", "\"-x\" is not a valid name."},
      {"a b", "-x", "\"a b\" is not a valid name."},
      {"old", "HEAD", "\"HEAD\" is not a valid name."},
      {"old", "a:b", "\"a:b\" is not a valid name."},
      {"old", "taken", "fatal: a branch named 'taken' already exists"},
      {"absent", "new", "fatal: No branch named 'absent'."},
  };
  const std::string before = state(repo());
  for (const Case& c : cases) {
    auto refused = rename_branch(repo(), c.name, c.new_name);
    ASSERT_FALSE(refused) << c.name << " -> " << c.new_name;
    EXPECT_EQ(refused.error(), c.text);
    EXPECT_EQ(state(repo()), before);
    // Each refusal leaves the "old" mark in place under the key.
    EXPECT_EQ(marks(key), (Names{"old"}));
  }
  EXPECT_EQ(outcome(rename_branch(folder() / "elsewhere", "old", "new")), failed("This repository is not open."));
}

TEST_F(BranchRefCommands, TrackingMakesTheLocalBranchOnceWithoutSwitching) {
  // The local branch takes the part after the remote name, points at origin/feature/x, gets it as
  // upstream, and HEAD stays on main.
  auto tracked = track("origin/feature/x");
  ASSERT_TRUE(tracked) << tracked.error();
  EXPECT_EQ(*tracked, "branch 'feature/x' set up to track 'origin/feature/x'.");
  EXPECT_EQ(oid_of("refs/heads/feature/x"), feature_);
  EXPECT_EQ(trim(git(repo(), {"rev-parse", "--abbrev-ref", "feature/x@{upstream}"})), "origin/feature/x");
  EXPECT_EQ(head_branch(repo()), "main");

  // The remote branch moves on; the local one stays where it is.
  git(author(), {"switch", "-q", "feature/x"});
  git_test::write_file(author() / "y.txt", "y\n");
  git_test::commit_all(author(), "y");
  git(author(), {"switch", "-q", "main"});
  publish("feature/x");
  const std::string before = state(repo());
  // A second track is a success answer (no "(failed)" prefix) and only reports that the branch
  // exists. The unchanged state shows the existing local branch is not moved to the advanced
  // remote commit.
  EXPECT_EQ(outcome(track("origin/feature/x")), "The local branch feature/x already exists.");
  EXPECT_EQ(state(repo()), before);
}

TEST_F(BranchRefCommands, TrackingRefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::string text;
  };
  // A name without a remote part ("main", "+main") asks for a remote branch. For "origin/-x" and
  // "origin/HEAD" only the branch part is quoted, while "origin/a:b" and "origin/@{-1}" quote the
  // whole name. "origin/nope" and "origin/+main" pass the checks and reach git.
  const Case cases[] = {
      {"main", "Select a remote branch."},
      {"+main", "Select a remote branch."},
      {"a:b", "\"a:b\" is not a valid name."},
      {"-x", "\"-x\" is not a valid name."},
      {"a b", "\"a b\" is not a valid name."},
      {"origin/", "\"origin/\" is not a valid name."},
      {"/feature/x", "\"/feature/x\" is not a valid name."},
      {"origin/-x", "\"-x\" is not a valid name."},
      {"origin/HEAD", "\"HEAD\" is not a valid name."},
      {"origin/nope", "fatal: 'refs/remotes/origin/nope' - not a valid ref"},
      {"origin/+main", "fatal: 'refs/remotes/origin/+main' - not a valid ref"},
      {"origin/a:b", "\"origin/a:b\" is not a valid name."},
      {"origin/@{-1}", "\"origin/@{-1}\" is not a valid name."},
  };
  const std::string before = state(repo());
  for (const Case& c : cases) {
    auto refused = track(c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.text);
    EXPECT_EQ(state(repo()), before) << c.name;
  }
}

TEST_F(BranchRefCommands, TagsAreAnnotatedOnlyWithAMessage) {
  struct Case {
    std::string name;
    std::optional<std::string> message;
    std::string type;
    std::string annotation;
  };
  // An empty or whitespace-only message makes a lightweight tag, whose ref names the commit
  // itself. "-m" becomes the annotation text and is not read as an option. The annotation is
  // compared after trim, and the "^{commit}" peel checks both kinds point at first_.
  const Case cases[] = {
      {"light", std::nullopt, "commit", ""},
      {"blank", " \n\t ", "commit", ""},
      {"empty", "", "commit", ""},
      {"annotated", "  Release one\n\nNotes.\n ", "tag", "Release one\n\nNotes."},
      {"dashed", "-m", "tag", "-m"},
  };
  for (const Case& c : cases) {
    auto tagged = create_tag(c.name, first_, c.message);
    ASSERT_TRUE(tagged) << c.name << ": " << tagged.error();
    EXPECT_EQ(*tagged, "");
    EXPECT_EQ(trim(git(repo(), {"cat-file", "-t", "refs/tags/" + c.name})), c.type) << c.name;
    EXPECT_EQ(oid_of("refs/tags/" + c.name + "^{commit}"), first_);
    if (c.type == "tag") {
      EXPECT_EQ(trim(git(repo(), {"tag", "-l", "--format=%(contents)", c.name})), c.annotation);
    }
  }
}

TEST_F(BranchRefCommands, TagRefusalsChangeNothing) {
  git(repo(), {"tag", "v1"});
  const auto parse = [](const std::string& value) {
    return "Could not read the git output: not a commit hash: \"" + value + "\"";
  };
  struct Case {
    std::string name;
    std::string oid;
    std::string text;
  };
  // Every case passes the message "note", so all of them take the annotated path. Hash parsing
  // matches branch start points, and forty hex digits of an unknown object get git's "bad object
  // type".
  const Case cases[] = {
      {"-x", first_, "\"-x\" is not a valid name."},
      {"a b", first_, "\"a b\" is not a valid name."},
      {"HEAD", first_, "\"HEAD\" is not a valid name."},
      {"a:b", first_, "\"a:b\" is not a valid name."},
      {"v1", first_, "fatal: tag 'v1' already exists"},
      {"v2", "main", parse("main")},
      {"v2", "-x", parse("-x")},
      {"v2", first_.substr(0, 3), parse(first_.substr(0, 3))},
      {"v2", std::string(65, 'a'), parse(std::string(65, 'a'))},
      {"v2", "abcg", parse("abcg")},
      {"v2", std::string(40, 'a'), "fatal: bad object type."},
  };
  const std::string before = state(repo());
  for (const Case& c : cases) {
    auto refused = create_tag(c.name, c.oid, "note");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.text);
    EXPECT_EQ(state(repo()), before) << c.name;
  }
}

// The router path adds argument decoding. A JSON null for startPoint or message behaves like
// leaving it out. A missing required key is refused with the router's "invalid args" text before
// the command runs. The track command's "already exists" comes back as a success answer holding
// that string.
TEST_F(BranchRefCommands, ThroughTheRouter) {
  const std::string path = repo().string();
  auto created = call("create_branch", {{"path", path}, {"name", "routed"}, {"checkout", false}});
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_EQ(*created, "");
  auto from =
      call("create_branch", {{"path", path}, {"name", "routed-2"}, {"startPoint", nullptr}, {"checkout", true}});
  ASSERT_TRUE(from) << error_text(from);
  EXPECT_EQ(head_branch(repo()), "routed-2");
  EXPECT_EQ(error_text(call("rename_branch", {{"path", path}, {"name", "routed"}, {"newName", "routed"}})),
            "The branch is already named \"routed\".");
  EXPECT_TRUE(call("rename_branch", {{"path", path}, {"name", "routed"}, {"newName", "renamed"}}));
  EXPECT_EQ(call("track_remote_branch", {{"path", path}, {"name", "origin/main"}}),
            shell::Answer(value("The local branch main already exists.")));
  EXPECT_TRUE(call("create_tag", {{"path", path}, {"name", "t1"}, {"oid", first_}, {"message", nullptr}}));
  EXPECT_TRUE(call("create_tag", {{"path", path}, {"name", "t2"}, {"oid", first_}}));
  EXPECT_EQ(error_text(call("create_tag", {{"path", path}, {"name", "t3"}})),
            "invalid args `oid` for command `create_tag`: command create_tag missing required key oid");
  EXPECT_EQ(error_text(call("create_branch", {{"path", path}, {"name", "x"}})),
            "invalid args `checkout` for command `create_branch`: command create_branch missing required key checkout");
}

}  // namespace
}  // namespace commands_changes_branch_refs_test
}  // namespace commands_test
