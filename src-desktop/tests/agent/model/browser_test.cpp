/*
 * Checks the agent browser model's JSON reading and writing: the settings reader with its
 * refusals, and the exact text that each status, capture, view frame and page list writes. Each
 * read that succeeds is written back and compared, so a case passes only when reading and writing
 * agree on which keys are kept and in what order.
 */
#include "agent/model/browser.hpp"

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace agent::model {
namespace agent_model_browser_test {
namespace {

using model_test::failure;

TEST(AgentBrowserSettingsArgument, ReaderCases) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view rewritten;
    std::string_view error;
  };
  // Unknown keys such as theme are dropped, and a null executable reads as none, so the rewrite
  // leaves both out. Keys are written back in field order, enabled first, whatever order they were
  // read in.
  const Case cases[] = {
      {"enabled alone", R"({"enabled":true})", R"({"enabled":true})", ""},
      {"null executable is none", R"({"enabled":true,"executable":null,"theme":"dark"})", R"({"enabled":true})", ""},
      {"with an executable", R"({"executable":"/usr/bin/chromium","enabled":false})",
       R"({"enabled":false,"executable":"/usr/bin/chromium"})", ""},
      {"no enabled", R"({"executable":"/usr/bin/chromium"})", "", "missing field `enabled`"},
      {"enabled as text", R"({"enabled":"true"})", "", "invalid type: string \"true\", expected a boolean"},
      {"enabled twice", R"({"enabled":true,"enabled":false})", "", "duplicate field `enabled`"},
      {"not an object", R"(true)", "", "invalid type: boolean `true`, expected struct AgentBrowserSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_agent_browser_settings(c.text);
    // failure returns "" on success, so an empty error column also asserts that the read
    // succeeded.
    EXPECT_EQ(failure(read), c.error);
    if (read) {
      EXPECT_EQ(write(*read), c.rewritten);
    }
  }
  // The value reader takes an already parsed JSON value and reads a null executable as none, as
  // the text reader does.
  const auto from_value = read_agent_browser_settings_value(boost::json::parse(R"({"enabled":true,"executable":null})"));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, (AgentBrowserSettings{true, std::nullopt}));
}

TEST(AgentBrowserText, GoldenBodies) {
  AgentBrowserStatus ready;
  ready.settings = {true, std::nullopt};
  ready.phase = AgentBrowserPhase::ready;
  ready.tools = "chrome-devtools-mcp 1.9.0, Bun 1.4.2";
  // An absent executable, port and message are left out, but toolsInstalled is written even when
  // false.
  EXPECT_EQ(ready.body(),
            R"({"settings":{"enabled":true},"phase":"ready","tools":"chrome-devtools-mcp 1.9.0, Bun 1.4.2",)"
            R"("toolsInstalled":false})");

  AgentBrowserStatus running = ready;
  running.settings.executable = "/usr/bin/chromium";
  running.phase = AgentBrowserPhase::running;
  running.executable = "/usr/bin/chromium";
  running.tools_installed = true;
  running.port = 65535;
  running.message = "last start failed";
  EXPECT_EQ(running.body(),
            R"({"settings":{"enabled":true,"executable":"/usr/bin/chromium"},"phase":"running",)"
            R"("executable":"/usr/bin/chromium","tools":"chrome-devtools-mcp 1.9.0, Bun 1.4.2","toolsInstalled":true,)"
            R"("port":65535,"message":"last start failed"})");

  EXPECT_EQ((BrowserCapture{"/tmp/a.png", "iVBO"}).body(), R"({"path":"/tmp/a.png","data":"iVBO"})");
  // An unrecognised failure text maps to this one fixed code.
  EXPECT_EQ(BrowserCapture::from_residual("Target closed"), "browser_capture_failed");

  // A default frame is sequence 0 and connecting, and with no data it has no data key.
  EXPECT_EQ(write(BrowserViewFrame{}), R"({"sequence":0,"phase":"connecting"})");
  EXPECT_EQ(write(BrowserViewFrame{7, BrowserViewPhase::disconnected, "AAAA"}),
            R"({"sequence":7,"phase":"disconnected","data":"AAAA"})");
  EXPECT_EQ(write(BrowserPages{true, {BrowserPage{"T1", "Home", "https://example.com/"}}}),
            R"({"running":true,"pages":[{"id":"T1","title":"Home","url":"https://example.com/"}]})");
  EXPECT_EQ(write(BrowserPages{}), R"({"running":false,"pages":[]})");
}

}  // namespace
}  // namespace agent_model_browser_test
}  // namespace agent::model
