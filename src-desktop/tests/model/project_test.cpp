// The JSON forms of the project records: recent projects, local remotes, the worktree location
// and a clone's input and progress.

#include "model/project.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model/json/codec.hpp"

namespace model_project_test {

namespace {

using namespace model;

// A text the reader must refuse, paired with the full message it must give, position included; the
// column is that of the last character read, so a missing field is reported at the closing brace.
struct Refused {
  std::string text;
  std::string error;
};

TEST(ProjectRecords, GoldenTexts) {
  struct Case {
    std::string text;
    std::string golden;
  };
  // Each case pairs a writer's output with its exact text: keys come in field order with no
  // spaces, a negative openedAt stays signed, and an unset customPath is written as null rather
  // than left out.
  const Case cases[] = {
      {to_json(RecentRepository{"/home/u/app", "app", 1700000000, true}),
       R"({"path":"/home/u/app","name":"app","openedAt":1700000000,"pinned":true})"},
      {to_json(std::vector<RecentRepository>{{"/a", "a", 0, false}, {"/b", "b", -5, false}}),
       R"([{"path":"/a","name":"a","openedAt":0,"pinned":false},{"path":"/b","name":"b","openedAt":-5,"pinned":false}])"},
      {to_json(LocalProjectRemote{"/home/u/app", {"origin", "gh.example", "octo/app"}}),
       R"({"path":"/home/u/app","remote":{"remote":"origin","host":"gh.example","path":"octo/app"}})"},
      {to_json(WorktreeLocationMode::managed), R"("managed")"},
      {to_json(WorktreeLocationMode::beside), R"("beside")"},
      {to_json(WorktreeLocationMode::inside), R"("inside")"},
      {to_json(WorktreeLocationMode::custom), R"("custom")"},
      {to_json(WorktreeLocation{WorktreeLocationMode::managed, std::nullopt, "/home/u/.vantrel/worktrees"}),
       R"({"mode":"managed","customPath":null,"managedRoot":"/home/u/.vantrel/worktrees"})"},
      {to_json(WorktreeLocation{WorktreeLocationMode::custom, "/srv/wt", "/home/u/.vantrel/worktrees"}),
       R"({"mode":"custom","customPath":"/srv/wt","managedRoot":"/home/u/.vantrel/worktrees"})"},
      {to_json(CloneInput{"job-1", "https://gh.example/o/r.git", "/home/u/src", "r"}),
       R"({"id":"job-1","url":"https://gh.example/o/r.git","parent":"/home/u/src","name":"r"})"},
      {to_json(CloneProgress{CloneStage::connecting, std::nullopt}), R"({"stage":"connecting","percent":null})"},
      {to_json(CloneProgress{CloneStage::receiving, 45}), R"({"stage":"receiving","percent":45})"},
      {to_json(CloneProgress{CloneStage::resolving, 100}), R"({"stage":"resolving","percent":100})"},
      {to_json(CloneProgress{CloneStage::checkout, 0}), R"({"stage":"checkout","percent":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(ProjectRecords, RecentRepositoryReading) {
  // An absent pinned key reads as false.
  EXPECT_EQ(read_recent_repository(R"({"path":"/a","name":"a","openedAt":5})"), (RecentRepository{"/a", "a", 5, false}));
  // Unknown keys are skipped whatever their value, here an object.
  EXPECT_EQ(read_recent_repository(R"({"path":"/a","name":"a","openedAt":-5,"pinned":true,"x":{}})"),
            (RecentRepository{"/a", "a", -5, true}));
  // Traced for the second case: the value 1.5 spans columns 36 to 38 of the text, and 38 is where
  // the refusal points.
  const Refused refused[] = {
      {R"({"path":"/a","name":"a"})", "missing field `openedAt` at line 1 column 24"},
      {R"({"path":"/a","name":"a","openedAt":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 38"},
      // A defaulted key given as null is refused.
      {R"({"path":"/a","name":"a","openedAt":1,"pinned":null})", "invalid type: null, expected a boolean at line 1 column 50"},
      {"7", "invalid type: integer `7`, expected struct RecentRepository at line 1 column 1"},
  };
  // The ASSERT stops the test at any text that reads, so error() is only taken from a refusal.
  for (const Refused& c : refused) {
    auto got = read_recent_repository(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.error);
  }
  // Each element of the list gets its own defaults, so the first one, which has no pinned key,
  // still reads.
  auto list = read_recent_repositories(R"([{"path":"/a","name":"a","openedAt":1},{"path":"/b","name":"b","openedAt":2,"pinned":true}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
}

TEST(ProjectRecords, ModeAndCloneInputReading) {
  EXPECT_EQ(read_worktree_location_mode(R"("beside")"), WorktreeLocationMode::beside);
  // Words match case-sensitively; the message lists every word in declared order and points at
  // column 9, the closing quote of the nine-character value.
  auto mode = read_worktree_location_mode(R"("Managed")");
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().message,
            "unknown variant `Managed`, expected one of `managed`, `beside`, `inside`, `custom` at line 1 column 9");

  // Keys may come in any order; each one lands in its field by name.
  EXPECT_EQ(read_clone_input(R"({"name":"r","parent":"/p","url":"u","id":"i"})"), (CloneInput{"i", "u", "/p", "r"}));
  // A missing field is only noticed at the closing brace, column 36 of the first text and 31 of
  // the second; a wrong type points at the value's last character, column 17.
  const Refused refused[] = {
      {R"({"url":"u","parent":"/p","name":"r"})", "missing field `id` at line 1 column 36"},
      {R"({"id":"i","url":"u","name":"r"})", "missing field `parent` at line 1 column 31"},
      {R"({"id":"i","url":7,"parent":"/p","name":"r"})", "invalid type: integer `7`, expected a string at line 1 column 17"},
      {"null", "invalid type: null, expected struct CloneInput at line 1 column 4"},
  };
  for (const Refused& c : refused) {
    auto got = read_clone_input(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.error);
  }
}

}  // namespace

}  // namespace model_project_test
