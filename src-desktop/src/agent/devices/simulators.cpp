// Booting and shutting down simulators and the window's screenshot.

#include "agent/attachments/attachments.hpp"
#include "agent/browser/capture_file.hpp"
#include "agent/devices/paths.hpp"
#include "agent/devices/previews.hpp"
#include "agent/devices/simctl.hpp"
#include "agent/devices/state.hpp"
#include "agent/model/browser.hpp"
#include "base/uuid.hpp"
#include "os/base64.hpp"

namespace agent::devices {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using model::DevicePreviewStatus;

namespace {

// The standard eight-byte PNG file signature; capture refuses any screenshot whose bytes do not
// begin with it, since screenshot_png leaves that check to its caller.
constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

}  // namespace

awaitable<std::expected<DevicePreviewStatus, DeviceError>> DevicePreviews::boot(std::string host_id,
                                                                                std::string device_id) const {
  // Any request the device rule turns away is reported only as unavailable, without saying which
  // part of the rule failed.
  if (!accepts_device(*this, host_id, device_id)) co_return std::unexpected(DeviceError::unavailable);
  // The error of boot_device passes through as it is, whether discovery's error or boot_failed.
  auto booted = co_await boot_device(std::move(device_id), state_->options.timings);
  if (!booted) co_return std::unexpected(booted.error());
  // Answers the status read after the boot, so the caller sees the device's new state rather than
  // the one it asked about.
  auto status = co_await this->status();
  co_return status;
}

awaitable<std::expected<DevicePreviewStatus, DeviceError>> DevicePreviews::power_off(std::string host_id,
                                                                                     std::string device_id) const {
  if (!accepts_device(*this, host_id, device_id)) co_return std::unexpected(DeviceError::unavailable);
  std::vector<std::string> arguments{"shutdown", device_id};
  auto down = co_await run_simctl_within(state_->options.timings.simctl, std::move(arguments), short_answer_limit);
  // Any failure of the shutdown run becomes shutdown_failed, and then release_device is not
  // called.
  if (!down) co_return std::unexpected(DeviceError::shutdown_failed);
  release_device(device_id);
  auto status = co_await this->status();
  co_return status;
}

awaitable<std::expected<model::BrowserCapture, DeviceError>> DevicePreviews::capture(std::string thread_id,
                                                                                    std::string host_id,
                                                                                    std::string device_id) const {
  // The setup lock is taken before anything else and `turn` holds it until the coroutine returns,
  // so a capture never overlaps other holders of that lock.
  auto turn = co_await state_->setup_lock.lock();
  auto chosen = co_await selected(std::move(host_id), device_id);
  if (!chosen) co_return std::unexpected(chosen.error());
  // The screenshot is capped at max_screenshot_bytes (8 MiB); a larger file answers unavailable
  // from screenshot_png.
  auto shooting = screenshot_png(std::move(device_id), max_screenshot_bytes, state_->options.timings);
  auto png = co_await std::move(shooting);
  if (!png) co_return std::unexpected(png.error());
  if (!png->starts_with(png_signature)) co_return std::unexpected(DeviceError::capture_failed);
  // The artifacts live beside the devices folder, in the agent data folder.
  const auto folder = attachments::artifact_dir(state_->root.parent_path(), thread_id);
  if (!folder) co_return std::unexpected(DeviceError::capture_failed);
  // A random UUID in the name keeps repeated captures in the same thread from overwriting each
  // other.
  const fs::path file = *folder / ("simulator-" + base::random_uuid() + ".png");
  if (!browser_view::save_capture(file, *png)) co_return std::unexpected(DeviceError::capture_not_saved);
  // The caller gets both the saved file's path and the same PNG bytes as base64.
  co_return model::BrowserCapture{.path = path_text(file), .data = os::base64_encode(*png)};
}

}  // namespace agent::devices
