/*
 * Works out the application's per-user data, config and logs folders from the XDG variables,
 * falling back to folders below the home folder, and finds the home folder itself.
 * from_environment takes the variable lookup as a function, and for_identifier passes it one that
 * reads the process environment and replaces an unusable HOME with the password entry's folder.
 * Nothing is created on disk.
 */
#include "os/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace os {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_variable(
    const std::function<std::optional<std::string>(const char*)>& env, const char* name) {
  auto value = env(name);
  // An empty or relative value counts as unset, so the caller falls back to the default below
  // home.
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::string> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, so 16384 bytes are tried first.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles (16384, 32768, ...) until it does.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::expected<Folders, FileError> Folders::from_environment(
    std::string_view identifier, const std::function<std::optional<std::string>(const char*)>& env) {
  const auto home = absolute_variable(env, "HOME");
  // With XDG_CONFIG_HOME unset and HOME=/home/u, this gives /home/u/.config.
  auto base = [&](const char* variable, const char* default_below_home) -> std::expected<fs::path, FileError> {
    if (auto set = absolute_variable(env, variable)) return *set;
    if (!home) return std::unexpected(FileError{FileError::Kind::NoHome});
    return *home / default_below_home;
  };

  // The first folder that cannot be formed ends the call, and that error is always NoHome.
  auto data = base("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto config = base("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto state = base("XDG_STATE_HOME", ".local/state");
  if (!state) return std::unexpected(state.error());

  const fs::path id(identifier);
  return Folders{*data / id, *config / id, *state / id / "logs"};
}

std::expected<Folders, FileError> Folders::for_identifier(std::string_view identifier) {
  return from_environment(identifier, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    const bool usable = value != nullptr && value[0] == '/';
    // HOME alone gets the password fallback; other values pass through unchanged and
    // absolute_variable filters them.
    if (std::string_view(name) == "HOME" && !usable) return home_from_passwd();
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::expected<fs::path, FileError> home_dir() {
  const char* value = std::getenv("HOME");
  if (value != nullptr && value[0] == '/') return fs::path(value);
  // The password entry's folder is also refused unless it is absolute.
  if (auto entry = home_from_passwd(); entry && !entry->empty() && (*entry)[0] == '/') return fs::path(*entry);
  return std::unexpected(FileError{FileError::Kind::NoHome});
}

}  // namespace os
