#pragma once

// The icon of a project: a picture in the project's folder that the project itself uses as its
// icon (an IDE project icon, a favicon, an app icon, a logo, or the icon its web page links to),
// answered as a data URL.
//
// Every file is opened beneath the project's canonical folder by the kernel (no step of the lookup,
// a symbolic link included, may leave it), without blocking, and checked to be a regular file on
// the opened descriptor, so a link swapped in after a check cannot lead outside and a FIFO or a
// device cannot stall the search. Only known picture formats, recognised by content, of 1 byte to
// 512 KiB are answered; markup is read up to 256 KiB. Nothing in the search is an error: whatever
// cannot be used is passed over. The search blocks on file input: asynchronous callers run it on
// the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/fd.hpp"

namespace projects::project_icon {

inline constexpr std::uint64_t max_image_bytes = 512 * 1024;
inline constexpr std::size_t max_markup_bytes = 256 * 1024;
// Sub-folders of "apps" searched after the project's own folder.
inline constexpr std::size_t max_app_folders = 16;

// "data:<type>;base64,<bytes>" of the project's icon, or none.
std::optional<std::string> find(const std::filesystem::path& folder);

// The icon found in one folder (relative to the canonical root; empty for the root itself): the
// usual picture files in order, then the icon linked from the usual markup files.
std::optional<std::string> find_in(const std::filesystem::path& root, const std::filesystem::path& folder);

// The data URL of one picture file beneath the root, or none.
std::optional<std::string> read_image(const std::filesystem::path& root, const std::filesystem::path& relative);

// A regular file opened for reading beneath the root.
struct Opened {
  os::Fd fd;
  std::uint64_t size = 0;
};
std::optional<Opened> inside(const std::filesystem::path& root, const std::filesystem::path& relative);

// The picture type of these bytes, by content alone, or none.
std::optional<std::string_view> mime_type(std::string_view bytes);

// The quoted value of the first well-formed `name <separator> "value"` in the text (name matched
// without regard to ASCII case, not as the end of a longer word), or none.
std::optional<std::string> attribute(std::string_view text, std::string_view name, char separator);

// Whether a "rel" value names an icon: "icon" or "shortcut icon", in any ASCII case.
bool is_icon_rel(const std::optional<std::string>& value);

// The first icon link of a markup text: from its link tags, else from object literals.
std::optional<std::string> icon_link(std::string_view text);

// A link's target as a path relative to the folder searched, or none for an address with a scheme,
// a network path, an empty path or one that climbs with "..".
std::optional<std::string> link_target(std::string_view link);

}  // namespace projects::project_icon
