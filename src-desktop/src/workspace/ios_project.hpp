#pragma once

// Which iOS app a worktree holds and the shell script that builds, installs and launches it on a
// simulator.
//
// Detection looks at a few files of the worktree: an Expo app ("package.json" naming "expo" and one
// of its configuration files) wins over an Xcode workspace or project in the worktree folder, which
// wins over one in its "ios" folder. It never fails: a file that cannot be read or parsed counts as
// missing. The files it reads or looks for are opened without following a symbolic link and without
// blocking, and count only when they are regular files, so a FIFO named "package.json" can neither
// hang detection nor feed it, and a link named like one of the files is not read through. (Xcode
// folders themselves may be links: a project kept elsewhere and linked in is common.) Each file read
// is capped at `max_file_bytes`; a larger one counts as unreadable. Detection blocks on the file
// system: run it on the blocking pool.
//
// The script is fixed text: the values that come from the worktree or the device (paths, scheme,
// bundle identifier, simulator id) reach it only through environment entries, and it uses them
// double-quoted, so no file or folder name can change what the shell runs. The only text it takes
// verbatim is the user's own saved run command. The terminal that runs it sets TORVA_WORKTREE to
// the worktree, and the script needs a shell with arrays (bash or zsh).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/workspace.hpp"

namespace workspace::runs {

// The largest detection file read; "project.pbxproj" of a big app runs to a few MiB.
inline constexpr std::size_t max_file_bytes = 32 * 1024 * 1024;
// The longest Expo app name used as the scheme, in characters.
inline constexpr std::size_t max_scheme_chars = 120;
inline constexpr std::size_t max_bundle_bytes = 255;

// The worktree's iOS project, or none.
std::optional<model::IosProject> detect(const std::filesystem::path& worktree);

// The Xcode folder of one extension ("xcworkspace" or "xcodeproj") in `folder` (relative to the
// worktree; empty for the worktree itself), answered as a project of `kind`; none when there is no
// candidate or the folder cannot be listed. Of several candidates the first in byte order wins.
std::optional<model::IosProject> xcode(const std::filesystem::path& worktree, const std::filesystem::path& folder,
                                       std::string_view extension, model::IosProjectKind kind);

// The names among `names` that can be Xcode folders of `extension`: valid UTF-8, ending in "." and
// the extension, and not "Pods.xcodeproj" (the dependency manager's own project). Whether each is a
// folder is for the caller to check. Sorted in byte order.
std::vector<std::string> xcode_candidates(std::vector<std::string> names, std::string_view extension);

// The bundle identifier whose setting is counted most often in a "project.pbxproj" text (ties to
// the first in byte order); references to other settings and test targets are not counted.
std::optional<std::string> pbxproj_bundle(std::string_view text);

// `text` trimmed of white space when it is a bundle identifier (1 to 255 bytes of ASCII letters,
// digits, "-" and "."), else none.
std::optional<std::string> bundle_word(std::string_view text);

// Where a worktree builds for the simulator: "builds/<sha-256 of the worktree path>" in the data
// folder. Each worktree has its own, and rebuilds of one worktree reuse it.
std::filesystem::path derived_data(const std::filesystem::path& data_dir, const std::filesystem::path& worktree);

struct RunInputs {
  std::filesystem::path worktree;
  model::IosProject project;
  std::string udid;
  std::filesystem::path derived_data;
};

struct RunScript {
  std::string text;
  // In the order they are set; VANTREL_BUNDLE_ID only when the identifier is known.
  std::vector<std::pair<std::string, std::string>> env;
};

// The script that runs `saved` (the user's run command) or, without one, builds, installs and
// launches the project, with the environment entries it reads its values from.
RunScript script(const RunInputs& inputs, const std::optional<std::string>& saved);

// The awk program that picks the app's file name from a scheme's build settings (exposed so tests
// can run it on listings directly). Holds no single quote, so it sits inside one in the script.
std::string_view product_picker();

}  // namespace workspace::runs
