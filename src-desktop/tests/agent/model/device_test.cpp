/*
 * Tests the device model's JSON: reading DeviceAction from a tagged object or from an array, its
 * refusal messages, and the exact bodies of settings, preview status and install lists. Each
 * accepted action goes through both the value reader and the text reader and must give the same
 * result. Duplicate keys are checked on the text reader, and install lists must survive a write
 * and read back unchanged.
 */
#include "agent/model/device.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace agent::model {
namespace agent_model_device_test {
namespace {

using model_test::failure;

TEST(DeviceActionArgument, Reads) {
  // The tag may sit anywhere in the object, and extra keys such as value on clearLocation are
  // ignored. The array form puts the variant name first and then the fields in order. Out-of-range
  // coordinates (latitude 120, longitude -200) still read. Hyphenated words map to the enum names,
  // e.g. "extra-large" becomes extra_large, and appearance is given in map form, {"dark":null}.
  const std::pair<std::string_view, DeviceAction> cases[] = {
      {R"({"type":"clearLocation"})", DeviceAction::ClearLocation{}},
      {R"({"type":"clearLocation","value":1})", DeviceAction::ClearLocation{}},
      {R"({"setting":"voiceOver","value":true,"type":"setToggle"})",
       DeviceAction::SetToggle{DeviceToggle::voice_over, true}},
      {R"(["setToggle","reduceMotion",true])", DeviceAction::SetToggle{DeviceToggle::reduce_motion, true}},
      {R"({"type":"setLocation","latitude":48,"longitude":2.35})", DeviceAction::SetLocation{48.0, 2.35}},
      {R"({"type":"setLocation","latitude":120,"longitude":-200})", DeviceAction::SetLocation{120.0, -200.0}},
      {R"({"type":"sendPush","appId":"x","payload":null})", DeviceAction::SendPush{"x", nullptr}},
      {R"({"type":"sendPush","appId":"x","payload":"Hello"})", DeviceAction::SendPush{"x", "Hello"}},
      {R"({"type":"setAppearance","value":{"dark":null}})", DeviceAction::SetAppearance{DeviceAppearance::dark}},
      {R"({"type":"setTextSize","value":"extra-large"})", DeviceAction::SetTextSize{DeviceTextSize::extra_large}},
      {R"({"type":"setColorFilter","value":"blue-yellow"})", DeviceAction::SetColorFilter{DeviceColorFilter::blue_yellow}},
      {R"({"type":"setLiquidGlass","value":"tinted"})", DeviceAction::SetLiquidGlass{DeviceLiquidGlass::tinted}},
      {R"({"type":"setPermission","appId":"com.x","permission":"media-library","decision":"revoke"})",
       DeviceAction::SetPermission{"com.x", DevicePermission::media_library, PermissionDecision::revoke}},
      {R"({"type":"setPermission","appId":"com.x","permission":"faceid","decision":"reset"})",
       DeviceAction::SetPermission{"com.x", DevicePermission::faceid, PermissionDecision::reset}},
      {R"({"type":"openUrl","url":"https://example.com"})", DeviceAction::OpenUrl{"https://example.com"}},
      {R"({"type":"launchApp","appId":"com.x"})", DeviceAction::LaunchApp{"com.x"}},
      {R"({"type":"terminateApp","appId":"com.x"})", DeviceAction::TerminateApp{"com.x"}},
  };
  for (const auto& [text, action] : cases) {
    SCOPED_TRACE(text);
    const auto read = DeviceAction::deserialize(boost::json::parse(text));
    // On failure the reader's message is printed next to the assertion.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, action);
    EXPECT_EQ(read_device_action(text), action);
  }
}

TEST(DeviceActionArgument, Refusals) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"toggle without value", R"({"type":"setToggle","setting":"voiceOver"})", "missing field `value`"},
      {"toggle spelt in lower case", R"({"type":"setToggle","setting":"voiceover","value":true})",
       "unknown variant `voiceover`, expected one of `reduceMotion`, `increaseContrast`, `reduceTransparency`, "
       "`showBorders`, `voiceOver`"},
      {"toggle value as text", R"({"type":"setToggle","setting":"voiceOver","value":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"push without payload", R"({"type":"sendPush","appId":"x"})", "missing field `payload`"},
      {"misspelt app key is skipped", R"({"type":"setPermission","appid":"x","permission":"camera","decision":"grant"})",
       "missing field `appId`"},
      {"the tag is no action", R"({"type":"type"})",
       "unknown variant `type`, expected one of `setAppearance`, `setTextSize`, `setToggle`, `setLiquidGlass`, "
       "`setColorFilter`, `setLocation`, `clearLocation`, `setPermission`, `openUrl`, `launchApp`, `terminateApp`, "
       "`sendPush`"},
      {"no tag", R"({"value":"dark"})", "missing field `type`"},
      {"empty array", "[]", "invalid length 0"},
      {"array too short", R"(["setToggle","reduceMotion"])",
       "invalid length 1, expected struct variant DeviceAction::SetToggle with 2 elements"},
      {"array of one field too short", R"(["openUrl"])",
       "invalid length 0, expected struct variant DeviceAction::OpenUrl with 1 element"},
      {"array too long", R"(["openUrl","a","b"])", "invalid length 2"},
      {"latitude as text", R"({"type":"setLocation","latitude":"48","longitude":2})",
       "invalid type: string \"48\", expected f64"},
      {"not an object", "true", "invalid type: boolean `true`, expected internally tagged enum DeviceAction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = failure(DeviceAction::deserialize(boost::json::parse(c.text)));
    // Only the message's prefix is compared, since some messages go on past the listed text.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << got;
  }
  // Only text can carry a key twice.
  EXPECT_EQ(failure(read_device_action(R"({"type":"openUrl","type":"openUrl","url":"u"})")), "duplicate field `type`");
  EXPECT_EQ(failure(read_device_action(R"({"type":"openUrl","url":"u","url":"v"})")), "duplicate field `url`");
}

TEST(DeviceStatusText, GoldenBodies) {
  // An empty settings object writes {}, because each unset field is left out.
  EXPECT_EQ(DeviceSettings{}.body(), "{}");
  // Positional fields: nine values, two of them nullopt. The body below has seven keys, so the two
  // unset fields between increaseContrast and voiceOver are omitted.
  const DeviceSettings settings{DeviceAppearance::dark, DeviceTextSize::default_, true, false, std::nullopt,
                                std::nullopt,           true,                     DeviceLiquidGlass::clear,
                                DeviceColorFilter::red_green};
  EXPECT_EQ(settings.body(),
            R"({"appearance":"dark","textSize":"default","reduceMotion":true,"increaseContrast":false,)"
            R"("voiceOver":true,"liquidGlass":"clear","colorFilter":"red-green"})");

  // Booleans and lists are always written, even when false or empty. The optional xcode command
  // appears only once it is set.
  EXPECT_EQ(DevicePreviewStatus{}.body(),
            R"({"enabled":false,"available":false,"installed":false,"running":false,"agentAccess":false,)"
            R"("agentInstalled":false,"devices":[],"sessions":[],"installs":[]})");

  DevicePreviewStatus status;
  status.enabled = true;
  status.select_xcode_command = "sudo xcode-select -s /Applications/Xcode.app";
  status.devices = {PreviewDevice{"local", "ABC", "iPhone 16", "iOS 18.2", true}};
  status.sessions = {DeviceSession{"thread-1", "local", "ABC"}};
  // A nullopt branch is left out, while an installedAt of 0 is still written.
  status.installs = {DeviceInstall{"ABC", "com.x", "/w", std::nullopt, "abc123", 0}};
  EXPECT_EQ(status.body(),
            R"({"enabled":true,"available":false,"selectXcodeCommand":"sudo xcode-select -s /Applications/Xcode.app",)"
            R"("installed":false,"running":false,"agentAccess":false,"agentInstalled":false,)"
            R"("devices":[{"hostId":"local","id":"ABC","name":"iPhone 16","runtime":"iOS 18.2","booted":true}],)"
            R"("sessions":[{"threadId":"thread-1","hostId":"local","deviceId":"ABC"}],)"
            R"("installs":[{"deviceId":"ABC","bundleId":"com.x","worktree":"/w","commit":"abc123","installedAt":0}]})");
}

TEST(DeviceInstallText, ListReadsBack) {
  const std::vector<DeviceInstall> installs{
      DeviceInstall{"ABC", "com.x", "/w", std::nullopt, "abc123", 1714557600000},
      DeviceInstall{"DEF", "com.y", "/v", "main", "def456", 5},
  };
  // A list of installs serializes as a JSON array, and each element drops its branch when it is
  // unset.
  const std::string text = DeviceInstall::serialize(installs);
  EXPECT_EQ(text,
            R"([{"deviceId":"ABC","bundleId":"com.x","worktree":"/w","commit":"abc123","installedAt":1714557600000},)"
            R"({"deviceId":"DEF","bundleId":"com.y","worktree":"/v","branch":"main","commit":"def456","installedAt":5}])");
  const auto back = read_device_installs(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, installs);

  // A null branch reads as none, and the unknown key x is skipped.
  const auto null_branch =
      read_device_installs(R"([{"deviceId":"A","bundleId":"b","worktree":"w","branch":null,"commit":"c","installedAt":1,"x":0}])");
  ASSERT_TRUE(null_branch.has_value());
  EXPECT_FALSE(null_branch->front().branch.has_value());
  EXPECT_EQ(failure(read_device_installs(R"([{"deviceId":"A","bundleId":"b","worktree":"w","commit":"c"}])")),
            "missing field `installedAt`");
  EXPECT_EQ(failure(read_device_installs(
                R"([{"deviceId":"A","deviceId":"B","bundleId":"b","worktree":"w","commit":"c","installedAt":1}])")),
            "duplicate field `deviceId`");
}

}  // namespace
}  // namespace agent_model_device_test
}  // namespace agent::model
