// The JSON forms of the workspace records: terminals, run profiles, iOS projects, workspace
// activity, external editors, the browser pane's bounds and link trust.

#include "model/workspace.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model/json/codec.hpp"

namespace model_workspace_test {

namespace {

using namespace model;

// A refused input and the exact error message expected for it, so the line and column positions
// are part of the match.
struct Refused {
  std::string text;
  std::string error;
};

// Read is any callable taking the text; ASSERT_FALSE returns only from this helper, so a case that
// wrongly succeeds skips the rest of that list while the test itself goes on.
template <class Read>
void expect_refused(Read read, const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    auto got = read(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(WorkspaceRecords, GoldenTexts) {
  // Fields are id, path, shell, pid, startedAt, exited, exitCode; the live terminal has a pid and
  // no exit code, and the ended one has no pid and exit code 0.
  const TerminalInfo fresh{"1700000000000-1", "/w/app", "/bin/bash", 4242, 1700000000000, false, std::nullopt};
  const TerminalInfo ended{"1700000000000-2", "/w/app", "Claude Code", std::nullopt, 1700000000001, true, 0};
  WorkspaceActivity activity{1700000000500, ActivityStatus::partial, {{"/w/app", 77, "node", 5173}},
                             {{"s-1", "claude", "/w/app", AgentPhase::waiting, 1700000000400}}};
  struct Case {
    std::string text;
    std::string golden;
  };
  // Each case pairs writer output with its golden text. TerminalInfo writes absent optionals as
  // null, while RunProfile and IosProject leave an absent run or bundleId out entirely.
  const Case cases[] = {
      {to_json(fresh),
       R"({"id":"1700000000000-1","path":"/w/app","shell":"/bin/bash","pid":4242,"startedAt":1700000000000,"exited":false,"exitCode":null})"},
      {to_json(ended),
       R"({"id":"1700000000000-2","path":"/w/app","shell":"Claude Code","pid":null,"startedAt":1700000000001,"exited":true,"exitCode":0})"},
      {json::write_sorted(to_json_value(std::vector<TerminalInfo>{})), "[]"},
      {to_json(TerminalTool::claude), R"("claude")"},
      {to_json(TerminalTool::codex), R"("codex")"},
      {to_json(TerminalOutput{ended, "aGk=", 2, true, false}),
       R"({"terminal":{"id":"1700000000000-2","path":"/w/app","shell":"Claude Code","pid":null,"startedAt":1700000000001,)"
       R"("exited":true,"exitCode":0},"bytes":"aGk=","nextOffset":2,"truncated":true,"ioError":false})"},
      {json::write_sorted(to_json_value(std::optional<TerminalOutput>{})), "null"},
      {to_json(RunProfile{}), "{}"},
      {to_json(RunProfile{"npm run dev"}), R"({"run":"npm run dev"})"},
      {to_json(IosProject{IosProjectKind::expo, "/w/app/app.json", "app", std::nullopt}),
       R"({"kind":"expo","path":"/w/app/app.json","scheme":"app"})"},
      {to_json(IosProject{IosProjectKind::workspace, "/w/App.xcworkspace", "App", "dev.example.app"}),
       R"({"kind":"workspace","path":"/w/App.xcworkspace","scheme":"App","bundleId":"dev.example.app"})"},
      {to_json(IosProject{IosProjectKind::project, "/w/App.xcodeproj", "App", std::nullopt}),
       R"({"kind":"project","path":"/w/App.xcodeproj","scheme":"App"})"},
      {json::write_sorted(to_json_value(std::optional<IosProject>{})), "null"},
      {to_json(AgentPhase::working), R"("working")"},
      {to_json(AgentPhase::ended), R"("ended")"},
      {to_json(activity.agents[0]),
       R"({"sessionId":"s-1","provider":"claude","worktreePath":"/w/app","phase":"waiting","observedAt":1700000000400})"},
      {to_json(activity.listeners[0]), R"({"worktreePath":"/w/app","pid":77,"name":"node","port":5173})"},
      {to_json(activity),
       R"({"observedAt":1700000000500,"status":"partial","listeners":[{"worktreePath":"/w/app","pid":77,"name":"node","port":5173}],)"
       R"("agents":[{"sessionId":"s-1","provider":"claude","worktreePath":"/w/app","phase":"waiting","observedAt":1700000000400}]})"},
      {to_json(WorkspaceActivity{0, ActivityStatus::unsupported, {}, {}}),
       R"({"observedAt":0,"status":"unsupported","listeners":[],"agents":[]})"},
      {json::write_sorted(to_json_value(std::vector<ExternalEditor>{ExternalEditor::vs_code, ExternalEditor::vs_code_insiders,
                                                                    ExternalEditor::cursor, ExternalEditor::windsurf,
                                                                    ExternalEditor::zed, ExternalEditor::file_manager})),
       R"(["vs-code","vs-code-insiders","cursor","windsurf","zed","file-manager"])"},
      {to_json(BrowserPaneBounds{10, 20.5, 800, 600.25}), R"({"x":10.0,"y":20.5,"width":800.0,"height":600.25})"},
      {to_json(LinkTrust::once), R"("once")"},
      {to_json(LinkTrust::always), R"("always")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.golden);
  // Covers every status word, with the rest of the record held fixed so that only the word can
  // differ.
  const std::pair<ActivityStatus, std::string> statuses[] = {{ActivityStatus::available, "available"},
                                                             {ActivityStatus::partial, "partial"},
                                                             {ActivityStatus::unavailable, "unavailable"},
                                                             {ActivityStatus::unsupported, "unsupported"}};
  for (const auto& [status, word] : statuses)
    EXPECT_EQ(to_json(WorkspaceActivity{1, status, {}, {}}),
              R"({"observedAt":1,"status":")" + word + R"(","listeners":[],"agents":[]})");
}

TEST(WorkspaceRecords, ReadRecordsAndWords) {
  // Reading takes raw text here; an absent run and a null run both give an empty profile, and
  // unknown keys are ignored.
  EXPECT_EQ(read_run_profile("{}"), RunProfile{});
  EXPECT_EQ(read_run_profile(R"({"run":null})"), RunProfile{});
  EXPECT_EQ(read_run_profile(R"({"run":"make run","other":1})"), RunProfile{"make run"});
  // Keys may come in any order; "error" is one of the accepted phases.
  EXPECT_EQ(read_agent_activity(R"({"observedAt":9,"phase":"error","worktreePath":"/w","provider":"codex","sessionId":"s"})"),
            (AgentActivity{"s", "codex", "/w", AgentPhase::error, 9}));
  // Integers and exponents are accepted for double fields, so 1e3 reads as 1000.0.
  EXPECT_EQ(read_browser_pane_bounds(R"({"x":10,"y":-2.5,"width":1e3,"height":0})"), (BrowserPaneBounds{10.0, -2.5, 1000.0, 0.0}));
  EXPECT_EQ(read_terminal_tool(R"("codex")"), TerminalTool::codex);
  EXPECT_EQ(read_external_editor(R"("vs-code")"), ExternalEditor::vs_code);
  EXPECT_EQ(read_external_editor(R"("file-manager")"), ExternalEditor::file_manager);
  EXPECT_EQ(read_link_trust(R"("always")"), LinkTrust::always);

  // Positions are 1-based and point at the last character of the offending token: in {"run":5} the
  // 5 is column 8, and in "null" the final l is column 4.
  expect_refused(read_run_profile, {
      {R"({"run":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {"null", "invalid type: null, expected struct RunProfile at line 1 column 4"},
  });
  expect_refused(read_agent_activity, {
      {R"({"sessionId":"s","provider":"p","worktreePath":"/w","phase":"idle"})", "missing field `observedAt` at line 1 column 67"},
      {R"({"sessionId":"s","provider":"p","worktreePath":"/w","phase":"busy","observedAt":1})",
       "unknown variant `busy`, expected one of `working`, `waiting`, `idle`, `error`, `ended` at line 1 column 66"},
      {R"({"sessionId":"s","provider":"p","worktreePath":"/w","phase":"idle","observedAt":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 82"},
      {"true", "invalid type: boolean `true`, expected struct AgentActivity at line 1 column 4"},
  });
  expect_refused(read_browser_pane_bounds, {
      {R"({"x":10,"y":0,"width":1})", "missing field `height` at line 1 column 24"},
      {R"({"x":"10","y":0,"width":1,"height":1})", R"(invalid type: string "10", expected f64 at line 1 column 9)"},
      {"[]", "invalid length 0, expected struct BrowserPaneBounds with 4 elements at line 1 column 2"},
  });
  expect_refused(read_terminal_tool, {{R"("Claude")", "unknown variant `Claude`, expected `claude` or `codex` at line 1 column 8"}});
  expect_refused(read_external_editor, {
      {R"("vscode")",
       "unknown variant `vscode`, expected one of `vs-code`, `vs-code-insiders`, `cursor`, `windsurf`, `zed`, "
       "`file-manager` at line 1 column 8"},
  });
  expect_refused(read_link_trust, {{R"("never")", "unknown variant `never`, expected `once` or `always` at line 1 column 7"}});

  // Optional arguments arrive as parsed values: null and absence both mean none, which the
  // command reader handles; a present value must be one of the words.
  auto tool = json::read_value<std::optional<TerminalTool>>(boost::json::parse("null"));
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(*tool, std::nullopt);
  // The plain enum reader still refuses the wrong-case word "Claude".
  EXPECT_FALSE((json::read_value<TerminalTool>(boost::json::parse(R"("Claude")")).has_value()));
}

}  // namespace

}  // namespace model_workspace_test
