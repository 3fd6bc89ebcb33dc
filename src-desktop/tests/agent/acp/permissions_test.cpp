#include "agent/acp/permissions.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "acp_test_support.hpp"

namespace agent::acp {
namespace agent_acp_permissions_test {
namespace {

namespace fs = std::filesystem;
using model::RequestDecision;
using model::RuntimeMode;
using test::json;

const std::string P = "acp-1704067200000-";
constexpr std::string_view all_options =
    R"([{"optionId":"y","name":"Yes","kind":"allow_once"},{"optionId":"a","name":"Always","kind":"allow_always"},{"optionId":"n","kind":"reject_once"},{"optionId":"N","name":"Never","kind":"reject_always"}])";

// A session folder with a file, a link to a folder outside it and a link to a file outside it.
class AcpPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("acp-perm-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "tree" / "src");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", root / "tree" / "escape");
    fs::create_symlink(root / "outside" / "secret", root / "tree" / "src" / "secret");
    fs::create_directory_symlink(root / "tree", root / "alias");
    tree = (root / "tree").string();
  }
  void TearDown() override { fs::remove_all(root); }

  std::string params(std::string_view kind, const std::vector<std::string>& paths,
                     std::string_view options = all_options, std::string_view session = "s") const {
    boost::json::array locations;
    for (const auto& p : paths) locations.push_back(boost::json::object{{"path", p}});
    boost::json::object call{{"toolCallId", "t1"}, {"title", "Do it"}, {"kind", kind}, {"locations", locations}};
    return boost::json::serialize(boost::json::object{
        {"sessionId", session}, {"toolCall", call}, {"options", json(options)}});
  }

  fs::path root;
  std::string tree;
};

TEST_F(AcpPermissions, AutomaticApprovalByModeKindAndPath) {
  struct Case {
    std::string_view name;
    RuntimeMode mode;
    std::string_view kind;
    std::vector<std::string> paths;  // "@" stands for the session folder
    bool automatic;
  };
  const std::vector<Case> cases = {
      {"approval required asks even for reads inside", RuntimeMode::approval_required, "read", {"@/src/a"}, false},
      {"edit inside", RuntimeMode::auto_accept_edits, "edit", {"@/src/a"}, true},
      {"edit of a file not yet created, in a folder not yet created", RuntimeMode::auto_, "edit", {"@/new/dir/f"}, true},
      {"a relative path counts from the folder", RuntimeMode::auto_, "edit", {"src/a"}, true},
      {"through the folder's link", RuntimeMode::auto_, "read", {(fs::path("ALIAS") / "src" / "a").string()}, true},
      {"read with no path", RuntimeMode::auto_, "read", {}, false},
      {"edit outside", RuntimeMode::auto_accept_edits, "edit", {"/etc/passwd"}, false},
      {"one path of two outside", RuntimeMode::auto_, "delete", {"@/src/a", "/tmp/x"}, false},
      {"dot-dot out of the folder", RuntimeMode::auto_, "edit", {"@/src/../../outside/f"}, false},
      {"dot-dot in a part that does not exist", RuntimeMode::auto_, "edit", {"@/new/../../outside/f"}, false},
      {"dot-dot that stays inside still refused in the unresolved rest", RuntimeMode::auto_, "edit", {"@/new/../src/f"}, false},
      {"a folder link out of the folder", RuntimeMode::auto_, "edit", {"@/escape/f"}, false},
      {"a file link out of the folder", RuntimeMode::auto_, "read", {"@/src/secret"}, false},
      {"the folder itself is not inside it", RuntimeMode::auto_, "move", {"@"}, false},
      {"search without paths", RuntimeMode::auto_, "search", {}, true},
      {"a search of the whole folder", RuntimeMode::auto_, "search", {"@"}, true},
      {"think inside", RuntimeMode::auto_accept_edits, "think", {"@/src"}, true},
      {"search outside", RuntimeMode::auto_, "search", {"/usr"}, false},
      {"execute needs full access", RuntimeMode::auto_, "execute", {}, false},
      {"fetch needs full access", RuntimeMode::auto_accept_edits, "fetch", {}, false},
      {"full access takes anything", RuntimeMode::full_access, "execute", {"/etc/passwd"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StateFixture f(tree, c.mode);
    f.state->set_session_id("s");
    std::vector<std::string> paths;
    for (auto p : c.paths) {
      if (p.starts_with("@")) p = tree + p.substr(1);
      if (p.starts_with("ALIAS")) p = (root / "alias").string() + p.substr(5);
      paths.push_back(p);
    }
    const auto step = translate_permission(json("7"), json(params(c.kind, paths)), *f.state);
    ASSERT_TRUE(step.tool_event.has_value());
    if (c.automatic) {
      EXPECT_EQ(boost::json::serialize(step.answer), R"({"outcome":{"outcome":"selected","optionId":"y"}})");
      EXPECT_FALSE(step.request.has_value());
      EXPECT_TRUE(f.state->permissions.get().empty());
    } else {
      EXPECT_TRUE(step.answer.is_null());
      ASSERT_TRUE(step.request.has_value());
      EXPECT_TRUE(f.state->permissions.get().contains(step.request->id));
    }
  }
}

// A tool may act on any member of its input, so every member that names a file or a folder is
// judged, at any depth, not only the first path found.
TEST_F(AcpPermissions, AutomaticApprovalJudgesEveryPathTheInputNames) {
  struct Case {
    std::string_view name;
    std::string_view kind;
    std::string_view locations;  // JSON list; "TREE" stands for the session folder
    std::string_view raw_input;  // JSON
    bool automatic;
  };
  const Case cases[] = {
      {"a move whose destination is outside", "move", R"([{"path":"TREE/src/a"}])",
       R"({"source":"TREE/src/a","destination":"/tmp/a"})", false},
      {"a move with both ends inside", "move", R"([{"path":"TREE/src/a"}])",
       R"({"source":"TREE/src/a","destination":"TREE/src/b"})", true},
      {"a move named by its input only", "move", "[]", R"({"from":"src/a","to":"src/b"})", true},
      {"a destination out through dot-dot", "move", R"([{"path":"TREE/src/a"}])", R"({"destination":"src/../../b"})",
       false},
      {"an edit whose path is inside and file_path outside", "edit", "[]",
       R"({"path":"TREE/src/a","file_path":"/etc/passwd"})", false},
      {"an edit whose path and file_path are inside", "edit", "[]", R"({"path":"TREE/src/a","file_path":"src/a"})",
       true},
      {"keys in another spelling", "edit", R"([{"path":"TREE/src/a"}])", R"({"filePath":"/etc/passwd"})", false},
      {"a path deep in the input", "edit", R"([{"path":"TREE/src/a"}])",
       R"({"edits":[{"old":"x","new":"y"},{"file_path":"/etc/passwd","old":"x"}]})", false},
      {"a list of paths with one outside", "read", "[]", R"({"paths":["src/a","/etc/shadow"]})", false},
      {"a list of paths inside", "read", "[]", R"({"paths":["src/a","src/b"]})", true},
      {"a search of / with no locations", "search", "[]", R"({"dir":"/","pattern":"key"})", false},
      {"a search of a folder inside", "search", "[]", R"({"dir":"src","pattern":"key"})", true},
      {"a search of the session folder", "search", "[]", R"({"directory":"TREE","pattern":"key"})", true},
      {"a search that names nothing looks in the folder", "search", "[]", R"({"pattern":"key"})", true},
      {"a search through a link out of the folder", "search", "[]", R"({"path":"escape"})", false},
      {"a working folder outside", "edit", "[]", R"({"cwd":"/tmp","file_path":"a"})", false},
      {"a relative path counted from the named folder leads out", "read", "[]", R"({"cwd":"src","path":"secret"})",
       false},
      {"a relative path counted from the named folder stays in", "read", "[]", R"({"cwd":"src","path":"a"})", true},
      {"a home path a shell would expand", "read", "[]", R"({"path":"~/.ssh/id_rsa"})", false},
      {"a path with a NUL byte", "edit", "[]", R"({"path":"src/a\u0000/../../../etc/passwd"})", false},
      {"an edit of the folder itself", "edit", "[]", R"({"path":"TREE"})", false},
      {"think with no path", "think", "[]", R"({"thought":"hm"})", true},
      {"think naming a path outside", "think", "[]", R"({"target":"/etc"})", false},
      {"values that are no path are left alone", "edit", R"([{"path":"TREE/src/a"}])",
       R"({"content":"/etc/passwd","replace_all":true,"line":3})", true},
  };
  // Too many paths to judge one by one, though each is inside.
  std::string many = R"({"paths":[)";
  for (int i = 0; i < 300; ++i) many += (i ? ",\"src/f" : "\"src/f") + std::to_string(i) + "\"";
  many += "]}";
  const Case crowded{"more paths than are judged", "read", "[]", many, false};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(crowded);
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    test::StateFixture f(tree, RuntimeMode::auto_accept_edits);
    f.state->set_session_id("s");
    std::string text = R"({"sessionId":"s","toolCall":{"toolCallId":"t","title":"Tool","kind":")" + std::string(c.kind) +
                       R"(","locations":)" + std::string(c.locations) + R"(,"rawInput":)" + std::string(c.raw_input) +
                       R"(},"options":)" + std::string(all_options) + "}";
    for (auto at = text.find("TREE"); at != std::string::npos; at = text.find("TREE")) text.replace(at, 4, tree);
    const auto step = translate_permission(json("7"), json(text), *f.state);
    if (c.automatic) {
      EXPECT_EQ(boost::json::serialize(step.answer), R"({"outcome":{"outcome":"selected","optionId":"y"}})");
      EXPECT_FALSE(step.request.has_value());
    } else {
      EXPECT_TRUE(step.answer.is_null());
      EXPECT_TRUE(step.request.has_value());
    }
  }
}

TEST_F(AcpPermissions, AutomaticApprovalNeedsAnAllowOnceOption) {
  test::StateFixture f(tree, RuntimeMode::full_access);
  const auto step = translate_permission(
      json("1"), json(params("execute", {}, R"([{"optionId":"n","kind":"reject_once"},{"optionId":"N","kind":"reject_always"}])")),
      *f.state);
  EXPECT_TRUE(step.answer.is_null());
  ASSERT_TRUE(step.request.has_value());
}

TEST_F(AcpPermissions, UserRequestsCarryTheToolAndTheOptions) {
  test::StateFixture f(tree);
  f.state->set_session_id("s");
  f.start_turn("T", {1});
  const auto step = translate_permission(json(R"("rpc-9")"), json(params("edit", {tree + "/src/a"})), *f.state);
  ASSERT_TRUE(step.request.has_value());
  const auto& request = *step.request;
  EXPECT_EQ(request.id, P + "req-1");
  EXPECT_EQ(request.item_id, P + "tool-t1");
  EXPECT_TRUE(request.blocking);
  EXPECT_EQ(model::write(request.body), R"({"kind":"file_change_approval","changes":[{"path":"src/a","kind":"modify"}]})");
  EXPECT_EQ(model::write(request.options),
            R"([{"id":"y","label":"Yes","kind":"allow_once"},{"id":"a","label":"Always","kind":"allow_always"},)"
            R"({"id":"n","label":"reject_once","kind":"reject_once"},{"id":"N","label":"Never","kind":"reject_always"}])");
  EXPECT_EQ(test::show(*step.tool_event), "item-started " + P + "tool-t1 turn=T title=Do it running changes:[src/a modify -]");
  const auto pending = f.state->permissions.get();
  ASSERT_TRUE(pending.contains(P + "req-1"));
  EXPECT_EQ(pending.at(P + "req-1").rpc_id, json(R"("rpc-9")"));
  EXPECT_EQ(pending.at(P + "req-1").options.size(), 4u);

  // The next request gets the next number.
  EXPECT_EQ(translate_permission(json("2"), json(params("edit", {})), *f.state).request->id, P + "req-2");
}

TEST_F(AcpPermissions, RequestBodiesByToolKind) {
  struct Case {
    std::string_view name;
    std::string_view params;
    std::string_view body;
  };
  const Case cases[] = {
      {"a command, in the session folder unless it names one",
       R"({"toolCall":{"toolCallId":"c","kind":"execute","title":"ls -la"},"options":[]})",
       R"({"kind":"command_execution_approval","command":"ls -la","cwd":"TREE"})"},
      {"a command with its cwd",
       R"({"toolCall":{"toolCallId":"c","kind":"execute","rawInput":{"command":"make","cwd":"/b"}},"options":[]})",
       R"({"kind":"command_execution_approval","command":"make","cwd":"/b"})"},
      {"a read names its first path", R"({"toolCall":{"toolCallId":"c","kind":"read","title":"Read","locations":[{"path":"TREE/x"},{"path":"/y"}]}})",
       R"({"kind":"file_read_approval","path":"x"})"},
      {"a read without paths names the label", R"({"toolCall":{"toolCallId":"c","kind":"read","title":"Read it"}})",
       R"({"kind":"file_read_approval","path":"Read it"})"},
      {"another tool with its input", R"({"toolCall":{"toolCallId":"c","kind":"fetch","title":"Get","rawInput":{"url":"u"}}})",
       R"({"kind":"tool_use_approval","tool":"Get","arguments":{"url":"u"}})"},
      {"no tool call at all", R"({"options":[{"optionId":"y","kind":"allow_once"}]})", R"({"kind":"tool_use_approval","tool":"Tool"})"},
      {"a tool call without an id is not tracked",
       R"({"toolCall":{"kind":"execute","title":"rm"}})", R"({"kind":"tool_use_approval","tool":"rm"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StateFixture f(tree);
    std::string text(c.params);
    for (auto at = text.find("TREE"); at != std::string::npos; at = text.find("TREE")) text.replace(at, 4, tree);
    const auto step = translate_permission(json("1"), json(text), *f.state);
    ASSERT_TRUE(step.request.has_value());
    std::string body(c.body);
    for (auto at = body.find("TREE"); at != std::string::npos; at = body.find("TREE")) body.replace(at, 4, tree);
    EXPECT_EQ(model::write(step.request->body), body);
  }
}

TEST_F(AcpPermissions, RequestsForAnotherSessionAreCancelledAtOnce) {
  test::StateFixture f(tree, RuntimeMode::full_access);
  f.state->set_session_id("mine");
  const auto step = translate_permission(json("3"), json(params("edit", {tree + "/a"}, all_options, "theirs")), *f.state);
  EXPECT_EQ(boost::json::serialize(step.answer), R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_FALSE(step.tool_event.has_value());
  EXPECT_FALSE(step.request.has_value());
  EXPECT_TRUE(f.state->tool_calls.get().empty());
}

TEST(AcpOutcome, DecisionsPickAnOption) {
  struct Case {
    std::string_view name;
    std::string_view options;
    RequestDecision decision;
    std::optional<std::string> option_id;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"allow", all_options, RequestDecision::allow, {}, R"({"outcome":"selected","optionId":"y"})"},
      {"answer counts as allow", all_options, RequestDecision::answer, {}, R"({"outcome":"selected","optionId":"y"})"},
      {"allow for the session", all_options, RequestDecision::allow_for_session, {}, R"({"outcome":"selected","optionId":"a"})"},
      {"deny", all_options, RequestDecision::deny, {}, R"({"outcome":"selected","optionId":"n"})"},
      {"deny without reject_once", R"([{"optionId":"y","kind":"allow_once"},{"optionId":"N","kind":"reject_always"}])",
       RequestDecision::deny, {}, R"({"outcome":"selected","optionId":"N"})"},
      {"a named option", all_options, RequestDecision::option, "a", R"({"outcome":"selected","optionId":"a"})"},
      {"an option not offered", all_options, RequestDecision::option, "zzz", R"({"outcome":"cancelled"})"},
      {"option without an id", all_options, RequestDecision::option, {}, R"({"outcome":"cancelled"})"},
      {"allow with no allow_once", R"([{"optionId":"a","kind":"allow_always"}])", RequestDecision::allow, {},
       R"({"outcome":"cancelled"})"},
      {"cancel", all_options, RequestDecision::cancel, {}, R"({"outcome":"cancelled"})"},
      {"cleared", all_options, RequestDecision::cleared, {}, R"({"outcome":"cancelled"})"},
      {"options without ids are never chosen", R"([{"kind":"allow_once"},{"optionId":7,"kind":"allow_once"}])",
       RequestDecision::allow, {}, R"({"outcome":"cancelled"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = pending_options(json(c.options));
    const model::RequestResponse answer{.request_id = "r", .decision = c.decision, .option_id = c.option_id};
    EXPECT_EQ(boost::json::serialize(encode_outcome(options, answer)), c.outcome);
  }
}

}  // namespace
}  // namespace agent_acp_permissions_test
}  // namespace agent::acp
