#include "agent/browser/mcp_server.hpp"

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace agent::browser {
namespace agent_browser_mcp_server_test {
namespace {

McpServerSpec browser_tools() {
  return {"browser",
          "/opt/vantrel/bun",
          {"/opt/vantrel/tools/index.js", "--browserUrl", "http://127.0.0.1:9333", "--no-usage-statistics",
           "--no-performance-crux"},
          {{"DO_NOT_TRACK", "1"}, {"CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS", "1"}}};
}

TEST(McpServerSpec, CodexOverrides) {
  const McpServerSpec odd{"vantrel", R"(/Apps/My "Vantrel"\bun)", {"/a b/links.js", "é"}, {}};
  EXPECT_EQ(odd.codex_overrides(), (std::vector<std::string>{
                                       R"(mcp_servers.vantrel.command="/Apps/My \"Vantrel\"\\bun")",
                                       R"(mcp_servers.vantrel.args=["/a b/links.js","é"])",
                                       R"(mcp_servers.vantrel.env={})",
                                       R"(mcp_servers.vantrel.startup_timeout_sec=30)",
                                   }));
  const auto browser = browser_tools().codex_overrides();
  ASSERT_EQ(browser.size(), 4u);
  EXPECT_EQ(browser[2], R"(mcp_servers.browser.env={"DO_NOT_TRACK" = "1", "CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS" = "1"})");
  EXPECT_EQ(McpServerSpec({"x", "c", {}, {{"K", "line\nbreak"}}}).codex_overrides()[2],
            R"(mcp_servers.x.env={"K" = "line\nbreak"})");
}

TEST(McpServerSpec, AcpValue) {
  EXPECT_EQ(boost::json::serialize(browser_tools().acp_value()),
            R"({"args":["/opt/vantrel/tools/index.js","--browserUrl","http://127.0.0.1:9333","--no-usage-statistics",)"
            R"("--no-performance-crux"],"command":"/opt/vantrel/bun","env":[{"name":"DO_NOT_TRACK","value":"1"},)"
            R"({"name":"CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS","value":"1"}],"name":"browser"})");
  EXPECT_EQ(boost::json::serialize(McpServerSpec{"v", "c\"\\", {}, {}}.acp_value()),
            R"({"args":[],"command":"c\"\\","env":[],"name":"v"})");
}

TEST(McpServerSpec, ClaudeConfig) {
  EXPECT_EQ(claude_mcp_config({}), R"({"mcpServers":{}})");
  const std::vector<McpServerSpec> servers{
      {"vantrel", "/bun", {"/links.js"}, {{"B", "1"}, {"A", "2"}, {"B", "3"}}},
      {"browser", "c\"\\", {}, {}},
      {"vantrel", "/bun2", {}, {}},
  };
  // Servers and keys in ascending order; a repeated name keeps its last declaration or value.
  EXPECT_EQ(claude_mcp_config({servers[0], servers[1]}),
            R"({"mcpServers":{"browser":{"args":[],"command":"c\"\\","env":{},"type":"stdio"},)"
            R"("vantrel":{"args":["/links.js"],"command":"/bun","env":{"A":"2","B":"3"},"type":"stdio"}}})");
  EXPECT_EQ(claude_mcp_config(servers),
            R"({"mcpServers":{"browser":{"args":[],"command":"c\"\\","env":{},"type":"stdio"},)"
            R"("vantrel":{"args":[],"command":"/bun2","env":{},"type":"stdio"}}})");
}

TEST(McpServerSpec, OnlyTheBrowserToolsTakeTheWorkspace) {
  const auto once = browser_tools().with_workspace("/work/repo");
  const auto twice = once.with_workspace("/shots\xff");
  ASSERT_EQ(twice.args.size(), browser_tools().args.size() + 2);
  EXPECT_EQ(once.args.back(), "--workspace=/work/repo");
  EXPECT_EQ(twice.args.back(), "--workspace=/shots\xef\xbf\xbd");
  const McpServerSpec links{"vantrel", "/bun", {"/links.js"}, {{"A", "1"}}};
  EXPECT_EQ(links.with_workspace("/work/repo"), links);
  EXPECT_EQ(McpServerSpec({"Browser", "/bun", {}, {}}).with_workspace("/w").args.size(), 0u);
}

TEST(McpServerSpec, TheLinksTokenTravelsOnlyAsAFilePath) {
  // The declaration of the links server names the private file that holds the token; none of the
  // forms, the Codex command line included, carries the token itself.
  const std::string token = "tok-5f1d8a0c9b7e4d3a";
  const McpServerSpec links{"vantrel",
                            "/opt/vantrel/bun",
                            {"/opt/vantrel/links/server.js"},
                            {{"VANTREL_LINKS_URL", "http://127.0.0.1:41234"},
                             {"VANTREL_LINKS_TOKEN_FILE", "/data/agent/links/thread-1"},
                             {"VANTREL_DEVICE_TOOLS", "1"},
                             {"DO_NOT_TRACK", "1"}}};
  std::vector<std::string> forms = links.codex_overrides();
  forms.push_back(boost::json::serialize(links.acp_value()));
  forms.push_back(claude_mcp_config({links}));
  for (const auto& form : forms) {
    EXPECT_EQ(form.find(token), std::string::npos) << form;
    EXPECT_EQ(form.find("\"VANTREL_LINKS_TOKEN\""), std::string::npos) << form;
  }
  EXPECT_NE(forms[2].find(R"("VANTREL_LINKS_TOKEN_FILE" = "/data/agent/links/thread-1")"), std::string::npos);
}

}  // namespace
}  // namespace agent_browser_mcp_server_test
}  // namespace agent::browser
