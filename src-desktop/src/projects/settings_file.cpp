/*
 * Reads settings files as UTF-8 text and turns file-system errors into the text users see; a path
 * whose metadata cannot be read counts as absent rather than as an error.
 */
#include "projects/settings_file.hpp"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace projects {

// For example, code 2 on Linux gives "No such file or directory (os error 2)".
std::string io_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string io_text(const os::FileError& error) {
  if (error.kind == os::FileError::Kind::Io) return io_text(error.code);
  return error.message();
}

std::expected<std::optional<std::string>, std::string> read_settings_text(const std::filesystem::path& path) {
  struct ::stat entry {};
  // Any stat failure, including a permission error on a parent folder, reads as an absent file.
  if (::stat(path.c_str(), &entry) != 0) return std::optional<std::string>();
  auto text = os::read_file(path);
  if (!text) return std::unexpected(io_text(text.error()));
  // Gone between the two looks: as if it had never been there.
  if (!text->has_value()) return std::optional<std::string>();
  if (!base::is_valid_utf8(**text)) return std::unexpected(std::string("The file does not hold valid UTF-8 text."));
  return std::move(*text);
}

}  // namespace projects
