/*
 * Turns one device action into the command lines that carry it out on a simulator, and reads the
 * current settings back from command output. plan visits the action with Planner, whose overloads
 * build each call with simctl, which places the device id after the first subcommand word, or with
 * ax_settings, which spawns the accessibility helper inside the device. Notification permissions
 * instead run node with a stream-entry script. Text from the user (app ids, URLs, coordinates,
 * push payloads) is checked before any call is built, and a failed check returns action_invalid.
 * parse_settings maps command output back to the same enums through the same word tables.
 */
#include "agent/devices/actions.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/devices/paths.hpp"
#include "agent/devices/simctl.hpp"
#include "agent/model/device.hpp"
#include "base/text.hpp"

namespace agent::devices::actions {

namespace fs = std::filesystem;
namespace action = model::device_action;
using model::DeviceSettings;

namespace {

constexpr std::size_t max_app_id_bytes = 255;
constexpr std::size_t max_url_bytes = 2048;

// The single error every rejected input returns.
std::unexpected<DeviceError> invalid() { return std::unexpected(DeviceError::action_invalid); }

bool app_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// The shortest decimal that reads back as `value`, without an exponent ("48", "48.8566", "0.0000001").
std::string plain_number(double value) {
  // The fixed form of any finite double fits in 400 characters: the largest has 309 integer digits
  // and the smallest around 326 characters after the point.
  char buffer[400];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

std::string_view word(model::DeviceAppearance value) {
  // Every value other than dark is written as "light".
  return value == model::DeviceAppearance::dark ? "dark" : "light";
}

// The simulator's content sizes for the window's four text sizes.
std::string_view content_size(model::DeviceTextSize value) {
  // Mapping default_ to "large" matches text_size, which reads "large" back as default_.
  switch (value) {
    case model::DeviceTextSize::small: return "small";
    case model::DeviceTextSize::default_: return "large";
    case model::DeviceTextSize::large: return "extra-extra-large";
    case model::DeviceTextSize::extra_large: return "accessibility-large";
  }
  // Reached only for a value outside the four enumerators.
  return "large";
}

// The settings helper's name of a toggle (increaseContrast is simctl's, not the helper's).
std::string_view helper_setting(model::DeviceToggle toggle) {
  // SetToggle sends increase_contrast to simctl before calling this, so the empty name is not used
  // from there.
  switch (toggle) {
    case model::DeviceToggle::reduce_motion: return "reduce-motion";
    case model::DeviceToggle::reduce_transparency: return "reduce-transparency";
    case model::DeviceToggle::show_borders: return "show-borders";
    case model::DeviceToggle::voice_over: return "voiceover";
    case model::DeviceToggle::increase_contrast: break;
  }
  return "";
}

std::string_view word(model::DeviceLiquidGlass value) {
  return value == model::DeviceLiquidGlass::tinted ? "tinted" : "clear";
}

// Indexed by the enum's underlying value and, in parse_settings, turned back into it, so this
// order must follow the enum's declaration.
constexpr std::array<std::string_view, 5> color_filters{"none", "grayscale", "red-green", "green-red", "blue-yellow"};
std::string_view word(model::DeviceColorFilter value) { return color_filters[static_cast<std::size_t>(value)]; }

// Indexed by DevicePermission's underlying value, so the order must follow that enum.
constexpr std::array<std::string_view, 11> permissions{"camera",    "microphone",    "photos", "contacts",
                                                       "calendar",  "reminders",     "location", "notifications",
                                                       "motion",    "media-library", "faceid"};
std::string_view word(model::DevicePermission value) { return permissions[static_cast<std::size_t>(value)]; }

// Indexed by PermissionDecision's underlying value, so the order must follow that enum.
constexpr std::array<std::string_view, 3> decisions{"grant", "revoke", "reset"};
std::string_view word(model::PermissionDecision value) { return decisions[static_cast<std::size_t>(value)]; }

using Planned = std::expected<std::vector<Call>, DeviceError>;

Planned one(Call call) { return std::vector<Call>{std::move(call)}; }
// Passes a helper or validation error through unchanged.
Planned one(std::expected<Call, DeviceError> call) {
  if (!call) return std::unexpected(call.error());
  return std::vector<Call>{std::move(*call)};
}

// The call for one action, by its kind.
struct Planner {
  std::string_view id;
  const Helpers& helpers;

  Planned operator()(const action::SetAppearance& a) const { return one(simctl(id, {"ui", "appearance", word(a.value)})); }
  Planned operator()(const action::SetTextSize& a) const {
    return one(simctl(id, {"ui", "content_size", content_size(a.value)}));
  }
  Planned operator()(const action::SetToggle& a) const {
    // Contrast is the one toggle set through simctl; the rest go through the accessibility helper
    // as "on" or "off".
    if (a.setting == model::DeviceToggle::increase_contrast)
      return one(simctl(id, {"ui", "increase_contrast", a.value ? "enabled" : "disabled"}));
    return one(ax_settings(id, helpers, {"set", helper_setting(a.setting), a.value ? "on" : "off"}));
  }
  Planned operator()(const action::SetLiquidGlass& a) const {
    return one(ax_settings(id, helpers, {"set", "liquid-glass", word(a.value)}));
  }
  Planned operator()(const action::SetColorFilter& a) const {
    return one(ax_settings(id, helpers, {"set", "color-filter", word(a.value)}));
  }
  Planned operator()(const action::SetLocation& a) const {
    // Written so that NaN fails too.
    if (!(std::abs(a.latitude) <= 90) || !(std::abs(a.longitude) <= 180)) return invalid();
    // With latitude 48.8566 and longitude 2.3522 this gives "48.8566,2.3522", never in exponent
    // form.
    const std::string place = plain_number(a.latitude) + "," + plain_number(a.longitude);
    return one(simctl(id, {"location", "set", place}));
  }
  Planned operator()(const action::ClearLocation&) const { return one(simctl(id, {"location", "clear"})); }
  Planned operator()(const action::SetPermission& a) const {
    auto app = app_word(a.app_id);
    if (!app) return std::unexpected(app.error());
    // Every permission except notifications is set with simctl's privacy command, e.g. "simctl
    // privacy DEV grant camera com.example.App".
    if (a.permission != model::DevicePermission::notifications)
      return one(simctl(id, {"privacy", word(a.decision), word(a.permission), *app}));
    // The notifications path needs both the stream entry script on disk and a node program.
    if (!is_file(helpers.stream_entry) || helpers.node.empty()) return std::unexpected(DeviceError::helper_missing);
    return one(Call{.program = helpers.node,
                    .arguments = {path_text(helpers.stream_entry), "permissions", std::string(word(a.decision)),
                                  "notifications", *app, "-d", std::string(id)}});
  }
  Planned operator()(const action::OpenUrl& a) const {
    const std::string_view url = base::trim(a.url);
    // Only the length, an empty value and a leading '-' are checked; the URL is otherwise passed
    // as trimmed.
    if (url.empty() || url.starts_with('-') || url.size() > max_url_bytes) return invalid();
    return one(simctl(id, {"openurl", url}));
  }
  Planned operator()(const action::LaunchApp& a) const {
    auto app = app_word(a.app_id);
    if (!app) return std::unexpected(app.error());
    return one(simctl(id, {"launch", *app}));
  }
  Planned operator()(const action::TerminateApp& a) const {
    auto app = app_word(a.app_id);
    if (!app) return std::unexpected(app.error());
    return one(simctl(id, {"terminate", *app}));
  }
  Planned operator()(const action::SendPush& a) const {
    boost::json::value payload;
    // A string payload becomes {"aps":{"alert":"<text>"}}.
    if (a.payload.is_string())
      payload = boost::json::object{{"aps", boost::json::object{{"alert", a.payload.get_string()}}}};
    else if (a.payload.is_object())
      payload = a.payload;
    else
      return invalid();
    auto app = app_word(a.app_id);
    if (!app) return std::unexpected(app.error());
    // The "-" argument goes with the call's input, which carries the serialized payload.
    Call call = simctl(id, {"push", *app, "-"});
    call.input = boost::json::serialize(payload);
    return one(std::move(call));
  }
};

std::optional<model::DeviceTextSize> text_size(std::string_view size) {
  using model::DeviceTextSize;
  // An empty size reads as unknown, not as the default.
  if (size.empty()) return std::nullopt;
  if (size == "small") return DeviceTextSize::small;
  if (size == "large") return DeviceTextSize::default_;
  if (size == "extra-extra-large") return DeviceTextSize::large;
  // Any word of at least 13 characters beginning with "accessibility" maps to the largest size,
  // e.g. "accessibility-extra-large".
  if (size == "accessibility-large" || (size.size() >= 13 && size.starts_with("accessibility")))
    return DeviceTextSize::extra_large;
  // Sizes below the default collapse to small.
  if (size == "medium" || size == "extra-small") return DeviceTextSize::small;
  // Other "extra" sizes, such as "extra-large", map to large. Any other non-empty word reads as
  // default_.
  if (size.find("extra") != std::string_view::npos) return DeviceTextSize::large;
  return DeviceTextSize::default_;
}

std::optional<bool> on_off(const boost::json::object& status, std::string_view key) {
  const auto* value = status.if_contains(key);
  // Only the exact strings "on" and "off" count; anything else leaves the setting unknown.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  if (value->get_string() == "on") return true;
  if (value->get_string() == "off") return false;
  return std::nullopt;
}

// The member when it is one of `words`, as the enum value at that place.
template <class Enum, std::size_t N>
std::optional<Enum> one_of(const boost::json::object& status, std::string_view key,
                           const std::array<std::string_view, N>& words) {
  const auto* value = status.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // Returns the index of the first matching word as the enum value.
  for (std::size_t i = 0; i < N; ++i)
    if (value->get_string() == words[i]) return static_cast<Enum>(i);
  return std::nullopt;
}

}  // namespace

Call simctl(std::string_view device_id, std::initializer_list<std::string_view> words) {
  // With device "DEV" and words {"ui","appearance","dark"} the arguments are simctl ui DEV
  // appearance dark. With no words the device id follows "simctl" directly.
  Call call{.program = std::string(xcrun_program), .arguments = {"simctl"}};
  auto it = words.begin();
  if (it != words.end()) call.arguments.emplace_back(*it++);
  call.arguments.emplace_back(device_id);
  for (; it != words.end(); ++it) call.arguments.emplace_back(*it);
  return call;
}

std::expected<Call, DeviceError> ax_settings(std::string_view device_id, const Helpers& helpers,
                                             std::initializer_list<std::string_view> words) {
  // A helper path that is not a regular file fails with helper_missing before any call is built.
  if (!is_file(helpers.ax_settings)) return std::unexpected(DeviceError::helper_missing);
  Call call{.program = std::string(xcrun_program),
            .arguments = {"simctl", "spawn", std::string(device_id), path_text(helpers.ax_settings)}};
  for (const auto word : words) call.arguments.emplace_back(word);
  return call;
}

std::expected<std::string, DeviceError> app_word(std::string_view text) {
  const std::string_view app = base::trim(text);
  // Surrounding spaces are trimmed, so " com.example.App " becomes "com.example.App". Empty ids,
  // ids over 255 bytes, and ids with a leading '-' that would read as an option are rejected.
  if (app.empty() || app.size() > max_app_id_bytes || app.starts_with('-')) return invalid();
  // Only letters, digits, '.', '-' and '_' are allowed.
  if (!std::all_of(app.begin(), app.end(), app_id_char)) return invalid();
  return std::string(app);
}

std::expected<std::vector<Call>, DeviceError> plan(std::string_view device_id, const model::DeviceAction& action,
                                                   const Helpers& helpers) {
  // Every action currently plans to exactly one call.
  return std::visit(Planner{device_id, helpers}, static_cast<const model::DeviceAction::variant&>(action));
}

DeviceSettings parse_settings(const std::optional<std::string>& appearance,
                              const std::optional<std::string>& content_size,
                              const std::optional<std::string>& increase_contrast,
                              const std::optional<std::string>& status) {
  DeviceSettings settings;
  // Appearance and contrast are set only for their exact words; anything else leaves them unknown.
  if (appearance == "dark") settings.appearance = model::DeviceAppearance::dark;
  if (appearance == "light") settings.appearance = model::DeviceAppearance::light;
  if (content_size) settings.text_size = text_size(*content_size);
  if (increase_contrast == "enabled") settings.increase_contrast = true;
  if (increase_contrast == "disabled") settings.increase_contrast = false;
  if (!status) return settings;
  boost::system::error_code error;
  // Parsed without throwing: invalid JSON or a non-object leaves every helper-reported setting
  // unknown.
  const boost::json::value parsed = boost::json::parse(*status, error);
  const auto* object = error ? nullptr : parsed.if_object();
  if (object == nullptr) return settings;
  settings.reduce_motion = on_off(*object, "reduce-motion");
  settings.reduce_transparency = on_off(*object, "reduce-transparency");
  settings.show_borders = on_off(*object, "show-borders");
  settings.voice_over = on_off(*object, "voiceover");
  settings.liquid_glass =
      one_of<model::DeviceLiquidGlass>(*object, "liquid-glass", std::array<std::string_view, 2>{"clear", "tinted"});
  // Reuses the table that plan writes with, so the words read back match the words written.
  settings.color_filter = one_of<model::DeviceColorFilter>(*object, "color-filter", color_filters);
  return settings;
}

}  // namespace agent::devices::actions
