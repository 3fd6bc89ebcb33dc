// The files a turn changed and one file's diff between its checkpoints, through the router and the
// bodies, against a real repository and the fake Claude.

#include "commands/chat/turn_changes.hpp"

#include "commands/chat/extras_fixture.hpp"

namespace commands {
namespace commands_chat_turn_changes_test {
namespace {

// ---- Turn changes and checkpoint diffs -----------------------------------------------------------

TEST_F(ChatExtras, ATurnsChangesAndDiffsComeFromItsCheckpoints) {
  // Five committed lines give old.txt enough shared content that, after the turn renames it and
  // appends one line, git can still pair old.txt with new.txt as a rename instead of a delete plus
  // an add.
  write_file(repo() / "old.txt", "one\ntwo\nthree\nfour\nfive\n");
  git_test::commit_all(repo(), "second");
  open_repository(repo());
  create_thread(repo(), "t1");
  start_turn("t1", approval_turn);
  // The turn stops on a pending approval, so the worktree can be edited while only the before
  // checkpoint has been taken.
  const std::string approval = pending_request("t1");
  // The last run of the thread's projection is the turn just started, and its id is what
  // agent_turn_changes expects as turnId.
  const std::string turn = projection("t1").runs.back().id;

  // The turn runs: only its before checkpoint exists.
  auto running = call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", turn}});
  // Both checkpoints are needed, so asking while the turn is still running fails with
  // agent_checkpoint_missing.
  EXPECT_EQ(error_of(running), "agent_checkpoint_missing");

  // What the tool does while the agent waits: an edit, a rename, a new binary file.
  write_file(repo() / "README.md", "hello\nworld\n");
  fs::rename(repo() / "old.txt", repo() / "new.txt");
  write_file(repo() / "new.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  // The length 9 is passed explicitly because the literal holds NUL bytes, and a plain char
  // pointer would end the string at the first one; the NUL bytes also make git treat the file as
  // binary.
  write_file(repo() / "logo.bin", std::string("\x89PNG\0\0\0\x01\x02", 9));
  allow("t1", approval);
  ASSERT_TRUE(run_ends("t1")) << log_of_agent();

  shell::Answer changes;
  // The after checkpoint can be written after the run ends, so the call is retried until it
  // returns a value.
  ASSERT_TRUE(fake_agent::eventually([&] {
    changes = call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", turn}});
    return changes.has_value();
  })) << error_of(changes);
  const object listed = object_of(changes);
  const std::string from(listed.at("from").as_string());
  const std::string to(listed.at("to").as_string());
  EXPECT_NE(from, to);
  // Entries come back sorted by path; the binary file reports null additions and deletions, and
  // the renamed file names its source in originalPath.
  EXPECT_EQ(listed.at("files"),
            (array{
                object{{"path", "README.md"}, {"originalPath", nullptr}, {"kind", "modified"}, {"additions", 1}, {"deletions", 0}},
                object{{"path", "logo.bin"}, {"originalPath", nullptr}, {"kind", "added"}, {"additions", nullptr}, {"deletions", nullptr}},
                object{{"path", "new.txt"}, {"originalPath", "old.txt"}, {"kind", "renamed"}, {"additions", 1}, {"deletions", 0}},
            }))
      << boost::json::serialize(listed);

  // One file's patch between the two trees.
  auto diff = [&](std::string a, std::string b, std::string path, std::optional<value> original) {
    object args{{"threadId", "t1"}, {"from", std::move(a)}, {"to", std::move(b)}, {"path", std::move(path)}};
    if (original) args["originalPath"] = *original;
    return call("agent_checkpoint_file_diff", std::move(args));
  };
  auto readme = diff(from, to, "README.md", std::nullopt);
  ASSERT_TRUE(readme) << error_of(readme);
  EXPECT_NE(readme->at("patch").as_string().find("+world"), boost::json::string::npos) << readme->at("patch");
  EXPECT_EQ(readme->at("binary"), false);
  EXPECT_EQ(diff(from, to, "README.md", value(nullptr)), readme) << "originalPath null is no originalPath";

  auto renamed = diff(from, to, "new.txt", value("old.txt"));
  ASSERT_TRUE(renamed) << error_of(renamed);
  EXPECT_NE(renamed->at("patch").as_string().find("rename from old.txt"), boost::json::string::npos);
  EXPECT_NE(renamed->at("patch").as_string().find("+six"), boost::json::string::npos);
  // Without originalPath, new.txt has no source in the from tree, so it is diffed as a new file.
  auto added = diff(from, to, "new.txt", std::nullopt);
  ASSERT_TRUE(added) << error_of(added);
  EXPECT_NE(added->at("patch").as_string().find("new file mode"), boost::json::string::npos);

  auto binary = diff(from, to, "logo.bin", std::nullopt);
  ASSERT_TRUE(binary) << error_of(binary);
  EXPECT_EQ(binary->at("binary"), true);
  EXPECT_NE(binary->at("patch").as_string().find("Binary files /dev/null and b/logo.bin differ"),
            boost::json::string::npos);

  // The same tree on both sides gives an empty patch with binary false.
  auto same = diff(to, to, "README.md", std::nullopt);
  ASSERT_TRUE(same) << error_of(same);
  EXPECT_EQ(*same, (object{{"patch", ""}, {"binary", false}}));
  // Pathspec magic is taken literally: no file has that name.
  auto magic = diff(from, to, ":(glob)*", std::nullopt);
  // If git read ":(glob)*" as a pathspec it would match every file, so an empty patch shows the
  // path is matched by name only.
  ASSERT_TRUE(magic) << error_of(magic);
  EXPECT_EQ(magic->at("patch"), "");

  // Refused before git runs.
  struct Refusal {
    std::string from;
    std::string to;
    std::string path;
    std::optional<value> original;
    std::string error;
  };
  // Each case is refused before git runs: a branch name, an id longer than any accepted one, a
  // three-character id and an option-like string all fail as tree ids, while paths that climb out
  // with "..", absolute paths, a "./" prefix and the empty path fail as repository paths, in
  // originalPath as well as path.
  const Refusal refusals[] = {
      {"main", to, "README.md", {}, "Could not read the git output: not a tree id: \"main\""},
      {from, std::string(65, 'a'), "README.md", {},
       "Could not read the git output: not a tree id: \"" + std::string(65, 'a') + "\""},
      {"abc", to, "README.md", {}, "Could not read the git output: not a tree id: \"abc\""},
      {from, "--output=/tmp/x", "README.md", {}, "Could not read the git output: not a tree id: \"--output=/tmp/x\""},
      {from, to, "../outside", {}, "\"../outside\" is not a path in the repository."},
      {from, to, "docs/../../outside", {}, "\"docs/../../outside\" is not a path in the repository."},
      {from, to, "/etc/passwd", {}, "\"/etc/passwd\" is not a path in the repository."},
      {from, to, "./README.md", {}, "\"./README.md\" is not a path in the repository."},
      {from, to, "", {}, "\"\" is not a path in the repository."},
      {from, to, "new.txt", value("../old.txt"), "\"../old.txt\" is not a path in the repository."},
  };
  for (const Refusal& r : refusals) {
    // The trace labels any failing case with its path and tree ids.
    SCOPED_TRACE(r.path + " " + r.from + " " + r.to);
    EXPECT_EQ(error_of(diff(r.from, r.to, r.path, r.original)), r.error);
  }

  // Turns without both checkpoints, and a store that is gone.
  EXPECT_EQ(error_of(call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", "run:not-a-turn"}})),
            "agent_checkpoint_missing");
  EXPECT_EQ(error_of(call("agent_turn_changes", {{"threadId", "nobody"}, {"turnId", turn}})), "Unknown thread.");
  // Removing the thread's checkpoint store makes agent_turn_changes report
  // agent_checkpoint_unavailable, while the diff still fails, but with a different message.
  fs::remove_all(data_dir() / "agent" / "checkpoints" / "t1");
  EXPECT_EQ(error_of(call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", turn}})),
            "agent_checkpoint_unavailable");
  const std::string gone = error_of(diff(from, to, "README.md", std::nullopt));
  EXPECT_FALSE(gone.empty());
  EXPECT_NE(gone, "agent_checkpoint_unavailable");

  // Both need the thread's worktree open.
  close_repository(repo());
  // Closing the repository makes both commands refuse, even though the thread and its turn still
  // exist.
  EXPECT_EQ(error_of(call("agent_turn_changes", {{"threadId", "t1"}, {"turnId", turn}})), "This repository is not open.");
  EXPECT_EQ(error_of(diff(from, to, "README.md", std::nullopt)), "This repository is not open.");
}

TEST_F(ChatExtras, MalformedArgumentsAreRefusedBeforeAnythingIsDone) {
  open_repository(repo());
  create_thread(repo(), "t1");
  // Each case names the argument at fault: turnId and path are left out, and originalPath is given
  // as a number instead of a string or null.
  expect_refused({
      {"agent_turn_changes", {{"threadId", "t1"}}, "turnId"},
      {"agent_checkpoint_file_diff", {{"threadId", "t1"}, {"from", "abcd"}, {"to", "abcd"}}, "path"},
      {"agent_checkpoint_file_diff",
       {{"threadId", "t1"}, {"from", "abcd"}, {"to", "abcd"}, {"path", "a"}, {"originalPath", 1}}, "originalPath"},
  });
}

}  // namespace
}  // namespace commands_chat_turn_changes_test
}  // namespace commands
