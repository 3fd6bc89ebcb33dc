// Running device actions and reading the simulator's settings.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/devices/actions.hpp"
#include "agent/devices/previews.hpp"
#include "agent/devices/simctl.hpp"
#include "agent/devices/state.hpp"
#include "agent/devices/tools.hpp"
#include "agent/model/device.hpp"
#include "base/text.hpp"
#include "runtime/on_strand.hpp"

namespace agent::devices {

namespace asio = boost::asio;
using asio::awaitable;

namespace actions {

namespace {

// One settings read: the answer trimmed and in lower case, none when it failed.
awaitable<std::optional<std::string>> read_one(std::expected<Call, DeviceError> call, DeviceTimings timings) {
  // A call that could not be built counts as no answer, just like a run that failed.
  if (!call) co_return std::nullopt;
  // The run gets no input, and its output is capped at settings_answer_limit.
  auto running =
      run_command(timings.simctl, std::move(call->program), std::move(call->arguments), std::nullopt,
                  settings_answer_limit);
  auto output = co_await std::move(running);
  if (!output) co_return std::nullopt;
  // The output may not be valid UTF-8, so it is converted lossily, then trimmed and lowered; for
  // example "Dark\n" becomes "dark" for parse_settings.
  co_return base::lower_ascii(base::trim(base::lossy_utf8(*output)));
}

awaitable<model::DeviceSettings> read_all(std::string device_id, Helpers helpers, DeviceTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  // The lambda captures device_id by reference, which holds because device_id lives in this
  // coroutine's frame until all four reads finish.
  auto ui = [&](std::string_view what) { return simctl(device_id, {"ui", what}); };
  auto appearance_read = read_one(ui("appearance"), timings);
  auto size_read = read_one(ui("content_size"), timings);
  auto contrast_read = read_one(ui("increase_contrast"), timings);
  auto status_read = read_one(ax_settings(device_id, helpers, {"status"}), timings);
  // The && operator runs the four reads concurrently and resumes when all have finished, giving
  // their results in the order written. A failed read only leaves its own value empty.
  auto [appearance, content_size, increase_contrast, status] = co_await (
      std::move(appearance_read) && std::move(size_read) && std::move(contrast_read) && std::move(status_read));
  co_return parse_settings(appearance, content_size, increase_contrast, status);
}

}  // namespace

awaitable<model::DeviceSettings> read_settings(std::string device_id, Helpers helpers, DeviceTimings timings) {
  // The reads race one another on one strand.
  auto reads = runtime::on_strand(read_all(std::move(device_id), std::move(helpers), timings));
  auto settings = co_await std::move(reads);
  co_return settings;
}

}  // namespace actions

// The helper paths come from the devices root, and node is the program path that the login shell
// found.
actions::Helpers DevicePreviews::helpers(std::string node) const {
  return {.ax_settings = state_->root / hub_package.folder / ax_settings_path,
          .stream_entry = stream_entry(),
          .node = std::move(node)};
}

awaitable<std::expected<model::DeviceSettings, DeviceError>> DevicePreviews::run_action(
    std::string host_id, std::string device_id, model::DeviceAction action) const {
  // Node.js must be found before planning, because the planned helper calls carry its path.
  if (!accepts_device(*this, host_id, device_id)) co_return std::unexpected(DeviceError::unavailable);
  auto node = co_await login_shell_program("node");
  if (!node) co_return std::unexpected(DeviceError::runtime_missing);
  auto tools = helpers(std::move(*node));
  // plan turns the action into ordered calls; a refused action returns plan's own error instead of
  // action_failed.
  auto calls = actions::plan(device_id, action, tools);
  if (!calls) co_return std::unexpected(calls.error());
  // Steps run in order, and the first failed step stops the rest. Steps that already ran are not
  // undone.
  for (auto& call : *calls) {
    // Each step is bounded by the action_step timing, and its output is capped like a settings
    // read.
    auto running = run_command(state_->options.timings.action_step, std::move(call.program),
                               std::move(call.arguments), std::move(call.input), settings_answer_limit);
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(DeviceError::action_failed);
  }
  // On success the settings are read afresh, so the answer shows the action's effect.
  auto reading = actions::read_settings(std::move(device_id), std::move(tools), state_->options.timings);
  auto settings = co_await std::move(reading);
  co_return settings;
}

awaitable<std::expected<model::DeviceSettings, DeviceError>> DevicePreviews::settings(std::string host_id,
                                                                                     std::string device_id) const {
  if (!accepts_device(*this, host_id, device_id)) co_return std::unexpected(DeviceError::unavailable);
  // Unlike run_action, a missing Node.js is not refused here: an empty node goes into the helpers,
  // and any read that depends on it can only come back empty.
  auto node = co_await login_shell_program("node");
  auto reading = actions::read_settings(std::move(device_id), helpers(node.value_or("")), state_->options.timings);
  auto settings = co_await std::move(reading);
  co_return settings;
}

}  // namespace agent::devices
