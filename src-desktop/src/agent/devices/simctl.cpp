/*
 * Runs the simulator tools under a time limit and an output limit, and turns their answers into
 * device lists, boots, screenshots and a hint for selecting Xcode. Every tool goes through
 * run_command, which treats a failed start, a nonzero exit, a timeout or output past the limit
 * alike as unavailable. run_simctl_within puts "simctl" before the arguments and runs them through
 * xcrun_program. discover parses the JSON list and is the first step of boot_device and
 * discover_all. Screenshots are written into a scratch folder that is removed with its contents
 * when the folder object is dropped.
 */
#include "agent/devices/simctl.hpp"

#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include <boost/json/parse.hpp>

#include "agent/devices/agent_texts.hpp"
#include "agent/devices/discovery.hpp"
#include "agent/devices/paths.hpp"
#include "agent/model/device.hpp"
#include "base/text.hpp"
#include "os/files.hpp"
#include "os/process.hpp"

namespace agent::devices {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// A fresh folder of our own in the system's temporary folder, removed with everything in it when
// dropped.
class ScratchFolder {
 public:
  // mkdtemp replaces the XXXXXX in `pattern` in place, so afterwards `pattern` names the created
  // folder. The result is none when the temporary folder cannot be found or the folder cannot be
  // made.
  static std::optional<ScratchFolder> make() {
    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / ".tmpXXXXXX").native();
    if (error || ::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return ScratchFolder(pattern);
  }
  // The moved-from object is left with an empty path, so only one destructor removes the folder.
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    // A moved-from, empty path is skipped. Removal errors are ignored.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The names in `folder` that are valid UTF-8; none when it cannot be listed.
std::optional<std::vector<std::string>> folder_names(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  // An error while advancing stops the listing, and the names read so far are answered, not none.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().native();
    // Names that are not valid UTF-8 are skipped instead of replaced.
    if (base::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

awaitable<std::expected<std::string, DeviceError>> run_command(std::chrono::milliseconds time_limit,
                                                               std::string program, std::vector<std::string> arguments,
                                                               std::optional<std::string> input, std::size_t limit) {
  os::Command command(std::move(program));
  // Standard error is discarded. kill_on_drop is set on the command.
  command.args(arguments).std_out(os::Stdio::Piped).std_err(os::Stdio::Null).kill_on_drop();
  // With input, stdin stays open, and the text is passed through limits.input.
  if (!input) command.std_in(os::Stdio::Null);
  // The whole run is bounded, and output past the limit ends it: a tool that floods is refused,
  // never read on or cut short into something that looks whole.
  os::RunLimits limits{
      .max_output_bytes = limit, .timeout = time_limit, .input = std::move(input), .stop_past_limit = true};
  auto running = os::run(std::move(command), std::move(limits));
  auto output = co_await std::move(running);
  // A truncated output counts as a failure. For example, a device list larger than list_limit
  // answers unavailable, never a cut-off JSON.
  if (!output || output->out_truncated || !output->status.success())
    co_return std::unexpected(DeviceError::unavailable);
  co_return std::move(output->out);
}

awaitable<std::expected<std::string, DeviceError>> run_simctl_within(std::chrono::milliseconds time_limit,
                                                                     std::vector<std::string> arguments,
                                                                     std::size_t limit) {
  // {"list","devices"} becomes "simctl list devices", run through xcrun_program.
  arguments.insert(arguments.begin(), "simctl");
  auto running = run_command(time_limit, std::string(xcrun_program), std::move(arguments), std::nullopt, limit);
  auto output = co_await std::move(running);
  co_return output;
}

awaitable<std::expected<Devices, DeviceError>> discover(DeviceTimings timings) {
  std::vector<std::string> arguments{"list", "devices", "available", "--json"};
  auto listed = co_await run_simctl_within(timings.simctl, std::move(arguments), list_limit);
  if (!listed) co_return std::unexpected(listed.error());
  boost::system::error_code error;
  const boost::json::value list = boost::json::parse(*listed, error);
  // Output that is not valid JSON answers unavailable, like a failed run.
  if (error) co_return std::unexpected(DeviceError::unavailable);
  co_return parse_devices(list);
}

awaitable<std::expected<void, DeviceError>> boot_device(std::string device_id, DeviceTimings timings) {
  auto devices = co_await discover(timings);
  if (!devices) co_return std::unexpected(devices.error());
  const bool booted = std::any_of(devices->begin(), devices->end(),
                                  [&](const model::PreviewDevice& d) { return d.id == device_id && d.booted; });
  // A device that is already booted skips "boot". Any failure of "boot" becomes boot_failed.
  if (!booted) {
    std::vector<std::string> boot_arguments{"boot", device_id};
    auto boot = co_await run_simctl_within(timings.simctl, std::move(boot_arguments), short_answer_limit);
    if (!boot) co_return std::unexpected(DeviceError::boot_failed);
  }
  // "bootstatus" waits for the boot to finish. It has its own limit, boot_status, and is run for a
  // device that was already booted too.
  std::vector<std::string> status_arguments{"bootstatus", device_id, "-b"};
  auto status = co_await run_simctl_within(timings.boot_status, std::move(status_arguments), list_limit);
  if (!status) co_return std::unexpected(DeviceError::boot_failed);
  co_return std::expected<void, DeviceError>{};
}

awaitable<std::expected<std::string, DeviceError>> screenshot_png(std::string device_id, std::size_t max_bytes,
                                                                  DeviceTimings timings) {
  auto folder = ScratchFolder::make();
  if (!folder) co_return std::unexpected(DeviceError::unavailable);
  const fs::path target = folder->path() / "screenshot.png";
  std::vector<std::string> arguments{"io", device_id, "screenshot", "--type=png", path_text(target)};
  auto shot = co_await run_simctl_within(timings.simctl, std::move(arguments), short_answer_limit);
  if (!shot) co_return std::unexpected(shot.error());
  std::error_code error;
  // The size is checked before reading, so an oversized file is never read whole. The length is
  // checked again after the read, because the file could have changed in between.
  const auto size = fs::file_size(target, error);
  if (error || size > max_bytes) co_return std::unexpected(DeviceError::unavailable);
  auto bytes = os::read_file(target);
  if (!bytes || !*bytes || (*bytes)->size() > max_bytes) co_return std::unexpected(DeviceError::unavailable);
  co_return std::move(**bytes);
}

awaitable<std::optional<std::string>> select_xcode_command(fs::path applications, DeviceTimings timings) {
  // "xcode-select -p" prints the active developer folder. When it fails, no hint is given.
  std::vector<std::string> arguments{"-p"};
  auto running =
      run_command(timings.simctl, std::string(xcode_select_program), std::move(arguments), std::nullopt,
                  short_answer_limit);
  auto active = co_await std::move(running);
  if (!active) co_return std::nullopt;
  const auto names = folder_names(applications);
  if (!names) co_return std::nullopt;
  const std::string folder(base::trim(base::lossy_utf8(*active)));
  // The first candidate whose Contents/Developer holds "usr/bin/simctl" as a regular file gives
  // the command, with the folder quoted by shell_word.
  for (const auto& name : xcodes_to_select(folder, *names)) {
    const fs::path developer = applications / name / "Contents/Developer";
    std::error_code error;
    if (fs::is_regular_file(developer / "usr/bin/simctl", error))
      co_return "sudo xcode-select -s " + agent::shell_word(path_text(developer));
  }
  co_return std::nullopt;
}

namespace agent {

awaitable<std::expected<Devices, std::string>> discover_all(fs::path applications, DeviceTimings timings) {
  auto devices = co_await discover(timings);
  if (devices) co_return std::move(*devices);
  auto asking = select_xcode_command(std::move(applications), timings);
  auto command = co_await std::move(asking);
  // A hint means Xcode is present but not selected, so the sentence tells the agent what to ask
  // the user. Without a hint, Xcode or its runtime is reported missing.
  if (command)
    co_return std::unexpected(
        "iOS Simulator is unavailable on this Mac: Xcode is installed but the Command Line Tools are selected. Ask the "
        "user to run `" +
        *command + "` in Terminal, then call device_list again.");
  co_return std::unexpected(std::string("iOS Simulator is unavailable on this Mac: Xcode or its simulator runtime is missing."));
}

}  // namespace agent

}  // namespace agent::devices
