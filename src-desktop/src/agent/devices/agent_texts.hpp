#pragma once

// What an agent that opens a simulator is told: the device and install objects, the arguments that
// pin every agent-device command to its chat's simulator and session, the guidance text, and the note
// on the app last installed there. Pure functions of their arguments.
//
// `shell_word` is the quoting of every text pasted into a shell command that this area writes or
// suggests (the launcher script, the guidance, the Xcode selection hint): a word of only safe
// characters stays readable as it is.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace agent::model {
struct PreviewDevice;
struct DeviceInstall;
}  // namespace agent::model

namespace agent::devices::agent {

// Empty text stays empty; a text of only ASCII letters, digits and "_", ".", "/", ":", "-" stays as
// it is; anything else is single-quoted, each "'" written as '"'"'.
std::string shell_word(std::string_view text);

// {"booted","hostId","id","name","platform":"ios","runtime"}, keys in that (sorted) order.
boost::json::object device_json(const ::agent::model::PreviewDevice& device);

// {"branch" (null without one),"bundleId","commit","worktree"}.
boost::json::object install_json(const ::agent::model::DeviceInstall& install);

// "--platform", "ios", "--udid", the device id, "--session", "vantrel-" and the first 24 hex digits
// of SHA-256(thread id + "\n" + device id): the same session for one chat and simulator across
// restarts, another for another chat or simulator.
std::array<std::string, 6> target_args(std::string_view thread_id, std::string_view device_id);

// The thirteen lines of guidance on driving the device with `command`.
std::string quick_start(const ::agent::model::PreviewDevice& device, std::string_view command,
                        const std::array<std::string, 6>& target_args);

// "The installed app … was built by Vantrel from the worktree … at …." and, when the install came
// from another worktree than the chat's, what to do about it. None without an install.
std::optional<std::string> install_note(const std::optional<::agent::model::DeviceInstall>& install,
                                        const std::filesystem::path& worktree);

}  // namespace agent::devices::agent
