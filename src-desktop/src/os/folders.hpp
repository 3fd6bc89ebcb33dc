#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/files.hpp"

namespace os {

// The per-user folders of the application, after the XDG base-directory rules.
struct Folders {
  std::filesystem::path data;    // $XDG_DATA_HOME/<identifier>, default $HOME/.local/share/<identifier>
  std::filesystem::path config;  // $XDG_CONFIG_HOME/<identifier>, default $HOME/.config/<identifier>
  std::filesystem::path logs;    // $XDG_STATE_HOME/<identifier>/logs, default $HOME/.local/state/<identifier>/logs

  // Looks the variables up through `env` (absent or unset give an empty optional). A variable that
  // is empty or not an absolute path is ignored, as the XDG rules say. Without HOME, a folder whose
  // variable is missing cannot be formed: FileError::Kind::NoHome.
  static std::expected<Folders, FileError> from_environment(
      std::string_view identifier, const std::function<std::optional<std::string>(const char* name)>& env);

  // The same from the process environment; when HOME is unset or relative, the home folder of the
  // user's password entry serves.
  static std::expected<Folders, FileError> for_identifier(std::string_view identifier);

  // Nothing is created here: the caller makes each folder when it needs it (the data folder with
  // create_private_dir).
};

// The user's home folder: HOME when it is an absolute path, else the password entry's folder;
// FileError::Kind::NoHome when neither is known.
std::expected<std::filesystem::path, FileError> home_dir();

}  // namespace os
