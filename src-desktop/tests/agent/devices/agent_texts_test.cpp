/*
 * Checks the text and JSON that describe simulators to an agent. It covers shell quoting of a
 * single word, the target arguments with their per-chat session name, the thirteen-line
 * quick-start guide built from a device, launcher and those arguments, and the JSON and note
 * describing the last installed build. The local lines() helper splits generated text on newlines
 * so individual lines can be compared. Every case is a pure function call with fixed inputs and
 * exact expected output.
 */
#include "agent/devices/agent_texts.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent/model/device.hpp"

namespace agent::devices::agent {
namespace agent_devices_agent_texts_test {
namespace {

using ::agent::model::DeviceInstall;
using ::agent::model::PreviewDevice;

// A booted simulator shared by the target-argument, quick-start and device JSON checks; its id and
// name reappear in the expected strings.
const PreviewDevice iphone{.host_id = "local",
                           .id = "6F1C2A38-1B1E-4E53-9C2B-3E7E3F2A5B10",
                           .name = "iPhone 16",
                           .runtime = "iOS 18.2",
                           .booted = true};

// Splits on '\n' and keeps empty pieces, so "a\n" yields {"a", ""}. The last piece comes from
// substr with npos, which takes the rest of the text. A quick start ending in a newline would
// therefore show an extra empty line and fail the 13-line count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', at);
    out.push_back(text.substr(at, feed - at));
    if (feed == std::string::npos) return out;
    at = feed + 1;
  }
}

// Words made only of ASCII letters, digits and "-_.:/" pass unquoted, and the empty string also
// stays empty. Anything else is wrapped in single quotes, and each embedded quote is written as
// '"'"' (close, double-quoted quote, reopen). A newline or non-ASCII byte therefore also forces
// quoting.
TEST(ShellWord, QuotesOnlyWhatTheShellWouldRead) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/usr/local/bin/node", "/usr/local/bin/node"},
      {"a-b_c.d:e/F9", "a-b_c.d:e/F9"},
      {"/Users/me/Library/Application Support/Vantrel/agent-device",
       "'/Users/me/Library/Application Support/Vantrel/agent-device'"},
      {"it's", R"('it'"'"'s')"},
      {"\xc3\xa9", "'\xc3\xa9'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(shell_word(text), word) << text;
}

// The six arguments are platform, udid and session, in that order. The session name is a fixed
// 8-character prefix plus 24 lowercase hex digits. It must be the same on every call for the same
// chat and simulator and different for another chat. Swapping the two inputs must also change it,
// so the order of the inputs counts.
TEST(TargetArgs, OneStableSessionPerChatAndSimulator) {
  const auto args = target_args("thread-1", iphone.id);
  EXPECT_EQ(args[0], "--platform");
  EXPECT_EQ(args[1], "ios");
  EXPECT_EQ(args[2], "--udid");
  EXPECT_EQ(args[3], iphone.id);
  EXPECT_EQ(args[4], "--session");
  // "vantrel-" and the first 24 hex digits of SHA-256("thread-1\n<id>").
  ASSERT_EQ(args[5].size(), 32u);
  EXPECT_TRUE(args[5].starts_with("vantrel-"));
  EXPECT_EQ(args[5].find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_EQ(target_args("thread-1", iphone.id)[5], args[5]);
  EXPECT_NE(target_args("thread-2", iphone.id)[5], args[5]);
  EXPECT_NE(target_args(iphone.id, "thread-1")[5], args[5]);
  // SHA-256("a\nb") = 7e18f737311b2dc3b2f269dd...
  EXPECT_EQ(target_args("a", "b")[5], "vantrel-7e18f737311b2dc3b2f269dd");
}

// The launcher path contains a space, so every command line must use its single-quoted form. Only
// the lines whose exact text matters to the agent are pinned; the others are only counted.
TEST(QuickStart, ThirteenLinesAroundTheQuotedLauncher) {
  const std::string launcher = "/home/me/.local/share/Vantrel App/agent/devices/bin/agent-device";
  const auto args = target_args("thread-1", iphone.id);
  const auto text = lines(quick_start(iphone, launcher, args));
  ASSERT_EQ(text.size(), 13u);
  EXPECT_EQ(text[0], "The user can watch iPhone 16 (iOS 18.2) in the chat's simulator preview.");
  const std::string command = "'" + launcher + "'";
  const std::string joined = "--platform ios --udid " + iphone.id + " --session " + args[5];
  EXPECT_EQ(text[1], "Drive it with " + command +
                         ". Use this exact executable path; login shells may reset PATH. Always pass " + joined + ".");
  EXPECT_EQ(text[3], "  " + command + " open <bundle-id> " + joined + "     # or: open <bundle-id> <deep-link-url>");
  EXPECT_EQ(text[4], "  " + command + " snapshot -i " + joined + "          # accessibility tree with @eN refs");
  EXPECT_EQ(text[6], "  " + command + " fill @e5 \"text\" --settle " + joined);
  EXPECT_EQ(text[7], "  " + command + " screenshot /tmp/shot.png " + joined + "   # or call device_screenshot");
  EXPECT_EQ(text[12], "First use builds an XCTest runner and can take a couple of minutes; later commands are fast.");
}

// install_json writes a missing branch as null rather than leaving the key out, and neither it nor
// device_json includes the install time or device id. install_note shortens the commit to its
// first seven characters. It puts the branch before the commit in parentheses, or shows the bare
// commit when detached. Worktrees are compared by path components, so "/work/app/" and
// "/work//app" match "/work/app", while any other worktree adds the rebuild warning.
TEST(InstallTexts, DescribeTheLastBuild) {
  const DeviceInstall on_main{.device_id = iphone.id,
                              .bundle_id = "com.example.app",
                              .worktree = "/work/app",
                              .branch = "main",
                              .commit = "0123456789abcdef",
                              .installed_at = 1};
  DeviceInstall detached = on_main;
  detached.branch.reset();

  EXPECT_EQ(boost::json::serialize(install_json(on_main)),
            R"({"branch":"main","bundleId":"com.example.app","commit":"0123456789abcdef","worktree":"/work/app"})");
  EXPECT_EQ(boost::json::serialize(install_json(detached)),
            R"({"branch":null,"bundleId":"com.example.app","commit":"0123456789abcdef","worktree":"/work/app"})");
  EXPECT_EQ(boost::json::serialize(device_json(iphone)),
            R"({"booted":true,"hostId":"local","id":"6F1C2A38-1B1E-4E53-9C2B-3E7E3F2A5B10","name":"iPhone 16",)"
            R"("platform":"ios","runtime":"iOS 18.2"})");

  const std::string same = "The installed app com.example.app was built by Vantrel from the worktree /work/app at ";
  const std::string elsewhere =
      " That is not this chat's worktree: build and install from this worktree before you verify your changes, or "
      "ask the user to run Build and run here.";
  EXPECT_EQ(install_note(std::nullopt, "/work/app"), std::nullopt);
  EXPECT_EQ(install_note(on_main, "/work/app"), same + "main (0123456).");
  EXPECT_EQ(install_note(on_main, "/work/app/"), same + "main (0123456).");  // components, not text
  EXPECT_EQ(install_note(detached, "/work//app"), same + "0123456.");
  EXPECT_EQ(install_note(on_main, "/work/other"), same + "main (0123456)." + elsewhere);
}

}  // namespace
}  // namespace agent_devices_agent_texts_test
}  // namespace agent::devices::agent
