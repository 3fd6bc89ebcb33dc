// The links script under the real Node.js against the real server: written once per version, the
// JSON-RPC lines it answers (and those it must not), the device-tool switch, its configuration, and
// the published MCP client as its peer.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/links_server/script.hpp"
#include "agent/services/agent_services.hpp"
#include "links_fixture.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_agent.hpp"

namespace agent_links_server_script_test {

namespace {

using namespace links_test;
namespace json = boost::json;
using agent::links_server::script_text;
using agent::links_server::write_script;

// Lists slowly for one thread, so that a later request can overtake the call.
class SlowLinks final : public agent::links::ThreadLinks {
 public:
  // Waits 700 ms before answering with an empty list, long enough for a ping sent after the call
  // to be answered first. add and remove only refuse, as the test using this class never reaches
  // them.
  boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> listed(
      std::string) override {
    co_await runtime::sleep(std::chrono::milliseconds(700));
    co_return std::vector<agent::model::ThreadPullRequest>{};
  }
  boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> add(
      std::string, std::vector<agent::model::ThreadPullRequest>) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string, std::string, std::uint64_t) override {
    co_return std::unexpected(std::string("unused"));
  }
};

class Script : public LinksTest {
 protected:
  // The script's answers, one JSON value a line, to `input` (standard input then closed), with the
  // session's environment changed by `env` (an empty value unsets).
  std::vector<json::value> talk(const Launched& session, std::string input,
                                std::vector<std::pair<std::string, std::string>> env = {}) {
    // Rebuilds the launch from the session's server spec: its command, its first argument and its
    // environment.
    os::Command command(session.server.command);
    command.arg(session.server.args.at(0));
    // Copying into a map lets an override replace a session value of the same name. An empty value
    // then removes the variable from the child's environment rather than setting it to an empty
    // string.
    std::map<std::string, std::string> values(session.server.env.begin(), session.server.env.end());
    for (auto& [name, value] : env) values[name] = value;
    for (const auto& [name, value] : values) {
      if (value.empty())
        command.env_remove(name);
      else
        command.env(name, value);
    }
    // The input is written and standard input closed; the 30 s timeout bounds a script that never
    // exits.
    auto ran = os::run_blocking(std::move(command), {.timeout = 30s, .input = std::move(input)});
    EXPECT_TRUE(ran.has_value());
    if (!ran) return {};
    // A failed exit is recorded, but the output is still parsed so the answers can be inspected.
    EXPECT_TRUE(ran->status.success()) << ran->err;
    std::vector<json::value> out;
    std::istringstream lines(ran->out);
    // Each output line must be one JSON value; a line that is not JSON makes parse throw and fails
    // the test.
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  // The answer with this id (compared as JSON).
  static json::object by_id(const std::vector<json::value>& answers, const json::value& id) {
    // Ids are compared as JSON, so 1, "two" and null are all told apart. A missing id adds a
    // failure and returns an empty object, so the caller's at() then fails as well.
    for (const auto& answer : answers)
      if (answer.as_object().at("id") == id) return answer.as_object();
    ADD_FAILURE() << "no answer for " << json::serialize(id);
    return {};
  }

  // Names are returned in the order the script lists them.
  static std::vector<std::string> tool_names(const json::object& answer) {
    std::vector<std::string> names;
    for (const auto& tool : answer.at("result").at("tools").as_array())
      names.emplace_back(tool.at("name").as_string());
    return names;
  }

  // The repository of the worktree: origin on the public GitHub host.
  void github_origin() {
    auto ran = os::run_blocking(os::Command("git").args({"init", "-q", worktree.path().string()}));
    ASSERT_TRUE(ran && ran->status.success());
    ran = os::run_blocking(os::Command("git").args(
        {"-C", worktree.path().string(), "remote", "add", "origin", "https://github.com/o/r.git"}));
    ASSERT_TRUE(ran && ran->status.success());
  }
};

TEST_F(Script, IsWrittenOnceAndReplacedOnlyWhenItDiffers) {
  // The script is written to agent/mcp under the given data folder.
  auto path = write_script(data.path());
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, data.path() / "agent" / "mcp" / "vantrel-links.mjs");
  EXPECT_EQ(os_test::read_text(*path), script_text());

  // The write time is moved a day back so that an unneeded rewrite would show as a newer time.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(*path, past);
  ASSERT_TRUE(write_script(data.path()).has_value());
  EXPECT_EQ(fs::last_write_time(*path), past) << "the same text is not written again";

  os_test::write_text(*path, "// an older script\n");
  ASSERT_TRUE(write_script(data.path()).has_value());
  EXPECT_EQ(os_test::read_text(*path), script_text());
  // Replacing a changed script leaves no ".tmp" file behind.
  EXPECT_FALSE(fs::exists(path->string() + ".tmp"));

  os_test::TempDir other;
  // A file named "agent" blocks the folder the script needs, so writing fails with the fixed error
  // text.
  os_test::write_text(other.path() / "agent", "a file where the folder belongs");
  EXPECT_EQ(write_script(other.path()), std::unexpected(std::string("The links script could not be written.")));
}

TEST_F(Script, AnswersEachRequestOnceAndNothingElse) {
  const auto session = launch("thread-1", worktree.path());
  // The input mixes a CRLF line end, a lone CR followed by a blank line, a line that is not JSON,
  // notifications, a null id, a response object and a ping without an id. Only lines with an id
  // get answers, plus the parse error: ids 1, "two", null, and 3 to 7, nine in all.
  const std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})") +
                            "\r\n" + R"({"jsonrpc":"2.0","id":"two","method":"initialize"})" + "\r" + "   \n" +
                            "not json\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":null,"method":"ping"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"device_list"}})" + "\n" +
                            R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list_thread_pull_requests"}})" + "\n" +
                            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"unlink_pull_request","arguments":{"url":"nope"}}})" + "\n" +
                            R"({"jsonrpc":"2.0","id":8,"result":{}})" + "\n" + R"({"jsonrpc":"2.0","method":"ping"})" + "\n";
  const auto answers = talk(session, input);
  ASSERT_EQ(answers.size(), 9u) << "one answer per request and one for the line that is not JSON";

  // A protocolVersion in the params is echoed back. Without one, as for id "two", the script
  // answers 2025-06-18.
  EXPECT_EQ(by_id(answers, 1).at("result"),
            json::parse(R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"vantrel","version":"1.0.0"}})"));
  EXPECT_EQ(by_id(answers, "two").at("result").at("protocolVersion"), "2025-06-18");
  // The parse error carries id null and code -32700.
  EXPECT_EQ(json::value(by_id(answers, nullptr)),
            json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"));
  // The ping with a null id is answered with a null id, after the parse error.
  std::size_t nulls = 0;
  // Two answers have a null id, the parse error and the ping's reply. Counting only those with a
  // result singles out the ping.
  for (const auto& answer : answers) {
    if (answer.at("id").is_null() && answer.as_object().contains("result")) {
      EXPECT_EQ(answer.at("result"), json::object{});
      ++nulls;
    }
  }
  EXPECT_EQ(nulls, 1u);
  // An unknown method is a JSON-RPC error -32601 whose message names the method.
  EXPECT_EQ(by_id(answers, 3).at("error"), json::parse(R"({"code":-32601,"message":"Method not found: resources/list"})"));
  // Without the device switch, exactly these five tools are listed, in this order.
  EXPECT_EQ(tool_names(by_id(answers, 4)),
            (std::vector<std::string>{"link_pull_request", "unlink_pull_request", "list_thread_pull_requests",
                                      "html_preview", "html_render"}));
  // Calling a device tool that was not offered is a protocol error (-32603), not a tool result
  // marked isError.
  EXPECT_EQ(by_id(answers, 5).at("error"), json::parse(R"({"code":-32603,"message":"Unknown tool: device_list"})"));
  // A successful tool call wraps the server's JSON body, printed with two-space indentation, as
  // one text content item.
  EXPECT_EQ(by_id(answers, 6).at("result"),
            json::parse(R"({"content":[{"type":"text","text":"{\n  \"pullRequests\": []\n}"}]})"));
  // A refusal by the server becomes a tool result with isError true and the server's error text.
  EXPECT_EQ(by_id(answers, 7).at("result"),
            json::parse(R"({"content":[{"type":"text","text":"The URL is not a GitHub pull request or GitLab merge request URL."}],"isError":true})"));
}

TEST_F(Script, OffersTheDeviceToolsOnlyForExactlyOne) {
  const auto session = launch("thread-1", worktree.path());
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
  struct Case {
    std::string value;
    std::size_t tools;
  };
  // An empty value unsets VANTREL_DEVICE_TOOLS. Only the exact value "1" adds the four device
  // tools, going from 5 to 9; "true" does not.
  for (const Case c : {Case{"", 5}, Case{"true", 5}, Case{"1", 9}}) {
    const auto answers = talk(session, list, {{"VANTREL_DEVICE_TOOLS", c.value}});
    ASSERT_EQ(answers.size(), 1u);
    const auto names = tool_names(answers[0].as_object());
    EXPECT_EQ(names.size(), c.tools) << "\"" << c.value << "\"";
    if (c.tools == 9) EXPECT_EQ(names.back(), "device_close");
  }
}

TEST_F(Script, NeedsItsEndpointAndReportsTheServersRefusals) {
  const auto session = launch("thread-1", worktree.path());
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_thread_pull_requests"}})" "\n";
  const json::value not_configured =
      json::parse(R"({"code":-32603,"message":"The vantrel links endpoint is not configured."})");

  const fs::path empty = data.path() / "empty-token";
  os_test::write_text(empty, "");
  const fs::path with_line_end = data.path() / "token-crlf";
  os_test::write_text(with_line_end, session.token + "\r\n");
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // A missing token variable, a token file that does not exist, an empty token file, or a missing
  // URL each give the same -32603 "not configured" error before any request is sent.
  for (const auto& c : {Case{"no token file", {{"VANTREL_LINKS_TOKEN_FILE", ""}}},
                        Case{"a token file that is not there", {{"VANTREL_LINKS_TOKEN_FILE", (data.path() / "none").string()}}},
                        Case{"an empty token file", {{"VANTREL_LINKS_TOKEN_FILE", empty.string()}}},
                        Case{"no address", {{"VANTREL_LINKS_URL", ""}}}}) {
    const auto answers = talk(session, call, c.env);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].at("error"), not_configured) << c.name;
  }

  // The line end of the token file is not part of the token.
  auto answers = talk(session, call, {{"VANTREL_LINKS_TOKEN_FILE", with_line_end.string()}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].at("result").as_object().contains("isError")) << json::serialize(answers[0]);

  // Refusals of the server are tool errors: its error text, or an empty text for an empty body.
  const fs::path stale = data.path() / "stale";
  // A well-formed 64-character token the server does not know is refused, and the refusal's text
  // comes back as a tool error.
  os_test::write_text(stale, std::string(64, 'f'));
  answers = talk(session, call, {{"VANTREL_LINKS_TOKEN_FILE", stale.string()}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("result"),
            json::parse(R"({"content":[{"type":"text","text":"The session token is not valid."}],"isError":true})"));
  // An unknown path on the server answers with an empty body, which becomes an empty text with
  // isError.
  answers = talk(session, call, {{"VANTREL_LINKS_URL", session.url + "/elsewhere"}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("result"), json::parse(R"({"content":[{"type":"text","text":""}],"isError":true})"));

  // No server there: the network error.
  answers = talk(session, call, {{"VANTREL_LINKS_URL", "http://127.0.0.1:1"}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("error").at("code"), -32603);
  EXPECT_FALSE(answers[0].at("error").at("message").as_string().empty());
}

TEST_F(Script, HandlesRequestsSideBySideAndAnswersThemAllBeforeItEnds) {
  // Set before launch, because launch first fills the store of links from this field.
  links = std::make_shared<SlowLinks>();
  const auto session = launch("thread-1", worktree.path());
  const auto answers = talk(session, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_thread_pull_requests"}})" "\n"
                                     R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  ASSERT_EQ(answers.size(), 2u);
  // The ping is sent second but answered first while the list call sleeps. Input ends right after
  // both lines, yet the script still answers the list call before it exits.
  EXPECT_EQ(answers[0].at("id"), 2) << "the ping overtakes the slow call";
  EXPECT_EQ(answers[1].at("id"), 1) << "the call is answered although input ended first";
}

TEST_F(Script, ACallSentAsANotificationStillActs) {
  github_origin();
  const auto session = launch("thread-1", worktree.path());
  // A tools/call without an id is a notification: nothing is answered, but the link is still made.
  const auto answers = talk(session, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"link_pull_request","arguments":{"url":"https://github.com/o/r/pull/7"}}})" "\n");
  EXPECT_TRUE(answers.empty());
  // The cast holds because this fixture keeps the default MemoryLinks store. With no title given,
  // the stored title is "#7".
  const auto stored = static_cast<MemoryLinks&>(*links).of("thread-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].url, "https://github.com/o/r/pull/7");
  EXPECT_EQ(stored[0].title, "#7");
}

TEST_F(Script, ThePublishedClientListsAndCallsTheTools) {
  // The MCP client sits beside the fake agent's folder and needs its installed SDK packages. It is
  // given the script path, then a JSON array of calls to make in order.
  const fs::path client = fake_agent::dir().parent_path() / "mcp-client";
  ASSERT_TRUE(fs::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the MCP client's packages are missing: run scripts/install-deps";
  github_origin();
  const auto session = launch("thread-1", worktree.path());

  os::Command command(session.server.command);
  command.arg((client / "client.mjs").string()).arg(session.server.args.at(0));
  command.arg(R"([{"name":"link_pull_request","arguments":{"url":"https://github.com/o/r/pull/7","title":"Fix it"}},)"
              R"({"name":"list_thread_pull_requests"},{"name":"unlink_pull_request","arguments":{"url":"x"}},)"
              R"({"name":"device_list"}])");
  // The session's environment is passed unchanged, so the device tools stay off and five tools are
  // listed.
  for (const auto& [name, value] : session.server.env) command.env(name, value);
  auto ran = os::run_blocking(std::move(command), {.timeout = 60s});
  ASSERT_TRUE(ran.has_value());
  ASSERT_TRUE(ran->status.success()) << ran->err;
  const auto got = json::parse(ran->out).as_object();

  EXPECT_EQ(got.at("server"), json::parse(R"({"name":"vantrel","version":"1.0.0"})"));
  EXPECT_EQ(got.at("tools").as_array().size(), 5u);
  const auto& results = got.at("results").as_array();
  ASSERT_EQ(results.size(), 4u);
  const auto linked = json::parse(results[0].at("content").at(0).at("text").as_string());
  EXPECT_EQ(linked.at("alreadyLinked"), false);
  EXPECT_EQ(linked.at("pullRequest").at("title"), "Fix it");
  const auto listed = json::parse(results[1].at("content").at(0).at("text").as_string());
  EXPECT_EQ(listed.at("pullRequests").at(0).at("number"), 7);
  // Unlinking "x" is refused by the server and reported as a tool error. The device_list call is
  // instead a protocol error, which the client records under "thrown".
  EXPECT_EQ(results[2].at("isError"), true);
  EXPECT_NE(results[3].as_object().find("thrown"), results[3].as_object().end()) << json::serialize(results[3]);
}

}  // namespace

}  // namespace agent_links_server_script_test
