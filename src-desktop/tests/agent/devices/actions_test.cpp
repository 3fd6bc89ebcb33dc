/*
 * Checks how device actions become command lines and how the simulator's reported values become
 * settings. The Planning fixture supplies two helper sets: one whose files exist in a temporary
 * folder and one naming files that are never created. Each test hands plan() the fixed simulator
 * id, an action and one of those helper sets, then compares the result with the exact call list or
 * refusal expected. parse_settings() takes four optional strings and is checked for how it maps
 * text sizes, switch words and helper JSON, and for what it leaves unset when a value is unknown.
 */
#include "agent/devices/actions.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "agent/model/device.hpp"
#include "os/temp_dir.hpp"

namespace agent::devices::actions {
namespace agent_devices_actions_test {
namespace {

using model::DeviceAction;
using model::DeviceSettings;
using Args = std::vector<std::string>;

// Every expected command line embeds this simulator id verbatim, either as a simctl argument or
// after "-d" for the Node.js helper.
constexpr std::string_view id = "6F1C2A38-1B1E-4E53-9C2B-3E7E3F2A5B10";

// The helpers of an installed hub package, or of a missing one.
class Planning : public testing::Test {
 protected:
  // The constructor body can use dir_ because dir_ is constructed before it runs. It creates the
  // two helper files as empty files, so installed() points at real paths while missing() names
  // files that never exist.
  Planning() {
    os_test::write_text(dir_ / "ax", "");
    os_test::write_text(dir_ / "serve-sim.js", "");
  }

  // The Node.js path stays non-empty in both helper sets, so only file presence differs between
  // them; the notifications test clears it separately.
  Helpers installed() const { return {dir_ / "ax", dir_ / "serve-sim.js", "/usr/bin/node"}; }
  Helpers missing() const { return {dir_ / "none", dir_ / "none.js", "/usr/bin/node"}; }

  Args simctl_args(std::initializer_list<std::string> rest) const {
    Args out{"simctl"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // Builds the expected call for actions run through the in-simulator helper: simctl spawns the
  // "ax" file on this id, followed by the helper's own words.
  Args spawn(std::initializer_list<std::string> words) const {
    Args out{"simctl", "spawn", std::string(id), (dir_ / "ax").string()};
    out.insert(out.end(), words.begin(), words.end());
    return out;
  }

  os_test::TempDir dir_;
};

// Each action must plan exactly one Call. The table also pins the mappings. Text size default_
// becomes "large", large becomes "extra-extra-large" and extra_large becomes
// "accessibility-large". Coordinates are printed in plain decimals without an exponent, so 1e-7
// becomes "0.0000001" and 48.0 becomes "48". App ids and URLs are trimmed. A text push is wrapped
// as {"aps":{"alert":...}}, while an object push is sent unchanged as the third Call field with
// "-" in the arguments.
TEST_F(Planning, EachActionIsOneCommandLine) {
  const std::string d(id);
  struct Case {
    DeviceAction action;
    Call call;
  };
  const Case cases[] = {
      {DeviceAction::SetAppearance{model::DeviceAppearance::dark}, {"xcrun", simctl_args({"ui", d, "appearance", "dark"})}},
      {DeviceAction::SetTextSize{model::DeviceTextSize::small}, {"xcrun", simctl_args({"ui", d, "content_size", "small"})}},
      {DeviceAction::SetTextSize{model::DeviceTextSize::default_}, {"xcrun", simctl_args({"ui", d, "content_size", "large"})}},
      {DeviceAction::SetTextSize{model::DeviceTextSize::large},
       {"xcrun", simctl_args({"ui", d, "content_size", "extra-extra-large"})}},
      {DeviceAction::SetTextSize{model::DeviceTextSize::extra_large},
       {"xcrun", simctl_args({"ui", d, "content_size", "accessibility-large"})}},
      {DeviceAction::SetToggle{model::DeviceToggle::increase_contrast, true},
       {"xcrun", simctl_args({"ui", d, "increase_contrast", "enabled"})}},
      {DeviceAction::SetToggle{model::DeviceToggle::voice_over, true}, {"xcrun", spawn({"set", "voiceover", "on"})}},
      {DeviceAction::SetToggle{model::DeviceToggle::show_borders, false}, {"xcrun", spawn({"set", "show-borders", "off"})}},
      {DeviceAction::SetLiquidGlass{model::DeviceLiquidGlass::tinted}, {"xcrun", spawn({"set", "liquid-glass", "tinted"})}},
      {DeviceAction::SetColorFilter{model::DeviceColorFilter::green_red}, {"xcrun", spawn({"set", "color-filter", "green-red"})}},
      {DeviceAction::SetLocation{48.8566, 2.3522}, {"xcrun", simctl_args({"location", d, "set", "48.8566,2.3522"})}},
      {DeviceAction::SetLocation{90, -180}, {"xcrun", simctl_args({"location", d, "set", "90,-180"})}},
      {DeviceAction::SetLocation{1e-7, 48.0}, {"xcrun", simctl_args({"location", d, "set", "0.0000001,48"})}},
      {DeviceAction::ClearLocation{}, {"xcrun", simctl_args({"location", d, "clear"})}},
      {DeviceAction::SetPermission{" com.example.app ", model::DevicePermission::media_library,
                                   model::PermissionDecision::revoke},
       {"xcrun", simctl_args({"privacy", d, "revoke", "media-library", "com.example.app"})}},
      {DeviceAction::SetPermission{"com.example.app", model::DevicePermission::notifications,
                                   model::PermissionDecision::grant},
       {"/usr/bin/node",
        {(dir_ / "serve-sim.js").string(), "permissions", "grant", "notifications", "com.example.app", "-d", d}}},
      {DeviceAction::OpenUrl{"  myapp://open?x=1 "}, {"xcrun", simctl_args({"openurl", d, "myapp://open?x=1"})}},
      {DeviceAction::LaunchApp{"com.example.app"}, {"xcrun", simctl_args({"launch", d, "com.example.app"})}},
      {DeviceAction::TerminateApp{"com.example.app"}, {"xcrun", simctl_args({"terminate", d, "com.example.app"})}},
      {DeviceAction::SendPush{"com.example.app", "Hello"},
       {"xcrun", simctl_args({"push", d, "com.example.app", "-"}), R"({"aps":{"alert":"Hello"}})"}},
      {DeviceAction::SendPush{"com.example.app", boost::json::object{{"aps", boost::json::object{{"badge", 3}}}}},
       {"xcrun", simctl_args({"push", d, "com.example.app", "-"}), R"({"aps":{"badge":3}})"}},
  };
  // Streaming the last expected argument names the failing row, since the Case struct carries no
  // name.
  for (const auto& c : cases) {
    const auto planned = plan(id, c.action, installed());
    ASSERT_TRUE(planned.has_value()) << c.call.arguments.back();
    EXPECT_EQ(*planned, std::vector<Call>{c.call});
  }
}

// Every refusal is action_invalid, returned by plan() instead of a command. Latitude must lie
// within ±90 and longitude within ±180, and both must be finite. A trimmed URL must be non-empty,
// must not start with '-', and must be at most 2048 bytes. An app id must have no space or slash,
// must be under 256 bytes and must not start with '-'. A push payload must be a string or an
// object.
TEST_F(Planning, RefusesValuesBeforeAnythingRuns) {
  const std::string long_url = "https://example.com/" + std::string(2048 - 20, 'a');
  const std::string long_app(256, 'a');
  struct Case {
    std::string_view name;
    DeviceAction action;
    DeviceError error;
  };
  const Case cases[] = {
      {"latitude 91", DeviceAction::SetLocation{91, 0}, DeviceError::action_invalid},
      {"longitude -180.5", DeviceAction::SetLocation{0, -180.5}, DeviceError::action_invalid},
      {"latitude NaN", DeviceAction::SetLocation{std::nan(""), 0}, DeviceError::action_invalid},
      {"longitude infinite", DeviceAction::SetLocation{0, std::numeric_limits<double>::infinity()},
       DeviceError::action_invalid},
      {"empty URL", DeviceAction::OpenUrl{"  "}, DeviceError::action_invalid},
      {"URL that reads as an option", DeviceAction::OpenUrl{" --help"}, DeviceError::action_invalid},
      {"URL over 2048 bytes", DeviceAction::OpenUrl{long_url + "a"}, DeviceError::action_invalid},
      {"app id with a space", DeviceAction::LaunchApp{"com.example app"}, DeviceError::action_invalid},
      {"app id with a slash", DeviceAction::TerminateApp{"com/example"}, DeviceError::action_invalid},
      {"app id of 256 bytes", DeviceAction::LaunchApp{long_app}, DeviceError::action_invalid},
      {"app id that reads as an option", DeviceAction::LaunchApp{"-x"}, DeviceError::action_invalid},
      {"numeric push payload", DeviceAction::SendPush{"com.example.app", 3}, DeviceError::action_invalid},
      {"push payload list", DeviceAction::SendPush{"com.example.app", boost::json::array{}}, DeviceError::action_invalid},
      {"push to a bad app id", DeviceAction::SendPush{"bad id", "Hello"}, DeviceError::action_invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(id, c.action, installed()), std::unexpected(c.error)) << c.name;

  // These two checks pin the boundaries from the accepted side: 2048 URL bytes and 255 app-id
  // bytes both plan successfully.
  EXPECT_TRUE(plan(id, DeviceAction::OpenUrl{long_url}, installed()).has_value()) << "exactly 2048 bytes";
  EXPECT_TRUE(plan(id, DeviceAction::LaunchApp{std::string(255, 'a')}, installed()).has_value());
}

// Color filter, liquid glass, reduce-motion and the notifications permission all run through a
// helper file. With missing() they yield helper_missing, while increase_contrast goes through
// simctl alone and still plans.
TEST_F(Planning, HelperActionsNeedTheHelpers) {
  const DeviceAction needs_helper[] = {
      DeviceAction::SetColorFilter{model::DeviceColorFilter::grayscale},
      DeviceAction::SetLiquidGlass{model::DeviceLiquidGlass::clear},
      DeviceAction::SetToggle{model::DeviceToggle::reduce_motion, true},
      DeviceAction::SetPermission{"com.example.app", model::DevicePermission::notifications,
                                  model::PermissionDecision::grant},
  };
  for (const auto& action : needs_helper)
    EXPECT_EQ(plan(id, action, missing()), std::unexpected(DeviceError::helper_missing));
  // Simulator-tool actions do not.
  EXPECT_TRUE(plan(id, DeviceAction::SetToggle{model::DeviceToggle::increase_contrast, false}, missing()).has_value());
  // The notifications permission needs Node.js as well; a bad app id is refused first.
  Helpers without_node = installed();
  // The helper files still exist here; only the Node.js path is emptied. That alone must make the
  // notifications permission fail, because its call runs the script under Node.js.
  without_node.node.clear();
  const DeviceAction notifications =
      DeviceAction::SetPermission{"com.example.app", model::DevicePermission::notifications,
                                  model::PermissionDecision::reset};
  EXPECT_EQ(plan(id, notifications, without_node), std::unexpected(DeviceError::helper_missing));
  // With missing() helpers and an invalid app id, action_invalid wins, which shows that argument
  // validation runs before the helper check.
  EXPECT_EQ(plan(id, DeviceAction::SetPermission{"a b", model::DevicePermission::notifications,
                                                 model::PermissionDecision::reset},
                 missing()),
            std::unexpected(DeviceError::action_invalid));
}

// The content-size mapping is coarse. Empty text means unknown (nullopt). "small", "medium" and
// "extra-small" all become small, and only "large" becomes default_. The "extra-…large" sizes
// become large, and any text starting with "accessibility" becomes extra_large. "accessibilit"
// lacks the full prefix, so it falls back to default_ like any other unknown word.
TEST(ParseSettings, ReadsWhatTheSimulatorReports) {
  const std::pair<std::string_view, std::optional<model::DeviceTextSize>> sizes[] = {
      {"", std::nullopt},
      {"small", model::DeviceTextSize::small},
      {"medium", model::DeviceTextSize::small},
      {"extra-small", model::DeviceTextSize::small},
      {"large", model::DeviceTextSize::default_},
      {"extra-large", model::DeviceTextSize::large},
      {"extra-extra-large", model::DeviceTextSize::large},
      {"extra-extra-extra-large", model::DeviceTextSize::large},
      {"accessibility-large", model::DeviceTextSize::extra_large},
      {"accessibility-extra-extra-large", model::DeviceTextSize::extra_large},
      {"accessibility", model::DeviceTextSize::extra_large},
      {"accessibilit", model::DeviceTextSize::default_},
      {"unknown", model::DeviceTextSize::default_},
  };
  for (const auto& [text, size] : sizes)
    EXPECT_EQ(parse_settings(std::nullopt, std::string(text), std::nullopt, std::nullopt).text_size, size) << text;

  // With no input at all, the result must equal a value-initialized DeviceSettings, so parsing
  // sets no field by default.
  EXPECT_EQ(parse_settings(std::nullopt, std::nullopt, std::nullopt, std::nullopt), DeviceSettings{});
  // The helper JSON accepts a boolean or the words "on"/"off" in any letter case ("ON" still
  // counts). The appearance, content size and contrast arguments arrive as separate plain strings.
  const auto read = parse_settings("dark", "large", "enabled",
                                   R"({"reduce-motion": true, "reduce-transparency": "on", "show-borders": "off",
                                       "voiceover": "ON", "liquid-glass": "tinted", "color-filter": "red-green"})");
  EXPECT_EQ(read, (DeviceSettings{.appearance = model::DeviceAppearance::dark,
                                  .text_size = model::DeviceTextSize::default_,
                                  .increase_contrast = true,
                                  .reduce_transparency = true,
                                  .show_borders = false,
                                  .liquid_glass = model::DeviceLiquidGlass::tinted,
                                  .color_filter = model::DeviceColorFilter::red_green}));
  // "unspecified" leaves appearance unset, "disabled" still sets increase_contrast to false, and a
  // JSON array instead of an object contributes nothing.
  EXPECT_EQ(parse_settings("unspecified", std::nullopt, "disabled", "[1]"),
            (DeviceSettings{.increase_contrast = false}));
  // An unknown color-filter name and a non-string liquid-glass value are each dropped, so neither
  // field is set.
  EXPECT_EQ(parse_settings(std::nullopt, std::nullopt, std::nullopt, R"({"color-filter": "sepia", "liquid-glass": 1})"),
            DeviceSettings{});
}

}  // namespace
}  // namespace agent_devices_actions_test
}  // namespace agent::devices::actions
