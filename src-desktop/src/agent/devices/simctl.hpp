#pragma once

// The simulator tool and the few other programs device control runs, through one runner.
//
// `run_command` is the runner: an argument vector, standard input from the given bytes or the null
// device, standard error to the null device, at most `limit` bytes of output (more fails the run
// rather than being cut off), and a time-out after which the child is killed. Every failure, a
// non-zero exit included, is the same "unavailable": nothing of a program's own output or errors
// reaches the caller.
//
// Here the programs are found on PATH at each use ("xcrun", "xcode-select"): where they are absent
// nothing runs and every question answers "unavailable".

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/devices/errors.hpp"
#include "agent/devices/timings.hpp"

namespace agent::model {
struct PreviewDevice;
}

namespace agent::devices {

// The simulator tool and the developer-folder tool, looked up on PATH.
inline constexpr std::string_view xcrun_program = "xcrun";
inline constexpr std::string_view xcode_select_program = "xcode-select";

// Output limits of the simulator tool's answers.
inline constexpr std::size_t list_limit = 1024 * 1024;
inline constexpr std::size_t short_answer_limit = 4096;
inline constexpr std::size_t settings_answer_limit = 64 * 1024;

// The largest screenshot accepted.
inline constexpr std::size_t max_screenshot_bytes = 8 * 1024 * 1024;

using Devices = std::vector<model::PreviewDevice>;

// Runs `program` with `arguments` and answers its standard output.
boost::asio::awaitable<std::expected<std::string, DeviceError>> run_command(std::chrono::milliseconds time_limit,
                                                                            std::string program,
                                                                            std::vector<std::string> arguments,
                                                                            std::optional<std::string> input,
                                                                            std::size_t limit);

// `run_command` of "xcrun simctl" and `arguments`, without input.
boost::asio::awaitable<std::expected<std::string, DeviceError>> run_simctl_within(std::chrono::milliseconds time_limit,
                                                                                  std::vector<std::string> arguments,
                                                                                  std::size_t limit);

// The iOS simulators, listed by "simctl list devices available --json" (see parse_devices).
boost::asio::awaitable<std::expected<Devices, DeviceError>> discover(DeviceTimings timings = {});

// Boots the simulator unless discovery shows it booted, then waits for "bootstatus". Discovery's
// error as it is; a failed "boot" or "bootstatus": boot_failed.
boost::asio::awaitable<std::expected<void, DeviceError>> boot_device(std::string device_id, DeviceTimings timings = {});

// The bytes of a PNG screenshot the tool writes into a fresh temporary folder (removed again on
// every path); unavailable when the run fails or the file is missing or larger than `max_bytes`.
// Whether the bytes are a PNG is the caller's to check.
boost::asio::awaitable<std::expected<std::string, DeviceError>> screenshot_png(std::string device_id,
                                                                               std::size_t max_bytes,
                                                                               DeviceTimings timings = {});

// "sudo xcode-select -s <folder>" for the first Xcode in `applications` whose simulator tool exists,
// when the active developer folder is the Command Line Tools'; none otherwise or on any failure.
boost::asio::awaitable<std::optional<std::string>> select_xcode_command(std::filesystem::path applications,
                                                                        DeviceTimings timings = {});

namespace agent {

// Discovery with a sentence for an agent in place of the failure: what to ask the user when Xcode
// is installed but not selected, or that Xcode or its simulators are missing.
boost::asio::awaitable<std::expected<Devices, std::string>> discover_all(std::filesystem::path applications,
                                                                         DeviceTimings timings = {});

}  // namespace agent

}  // namespace agent::devices
