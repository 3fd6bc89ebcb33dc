/*
 * Reads, validates and writes the telemetry preferences file through a JSON record mapping of
 * `Preferences`. `load_preferences` maps a missing file to the defaults and a failed read to
 * invalid. `parse_preferences` then requires a top-level object, version 1 and a well-formed
 * identifier. `save_preferences` replaces the whole file with owner-only permissions, and
 * `new_installation_id` supplies a kernel UUID.
 */
#include "host/telemetry/preferences.hpp"

#include <cstdlib>

#include "base/uuid.hpp"
#include "model/json/codec.hpp"
#include "os/files.hpp"

template <>
struct json::Record<host::telemetry::Preferences> {
  using T = host::telemetry::Preferences;
  static constexpr std::string_view name = "Preferences";
  // Any key other than these three makes the read fail; a JSON null installationId reads as an
  // empty optional.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      json::field("version", &T::version),
      json::field("enabled", &T::enabled),
      json::field("installationId", &T::installation_id, json::nullable),
  };
};

namespace host::telemetry {

namespace {

constexpr std::string_view file_name = "telemetry.json";

}  // namespace

bool is_installation_id(std::string_view text) {
  // Example: "12345678-9abc-4def-8123-456789abcdef" passes: 36 characters, hyphens at 8, 13, 18
  // and 23, lower-case hex elsewhere and '4' at 14. Upper-case hex fails.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The version digit; any variant digit is what a parser takes, so only the version is checked.
  return text[14] == '4';
}

std::expected<Preferences, InvalidPreferences> parse_preferences(std::string_view text) {
  // An object is the only form: the record reader would also take an array of the fields.
  const auto first = text.find_first_not_of(" \t\r\n");
  // Empty or all-blank text is rejected here as well.
  if (first == std::string_view::npos || text[first] != '{') return std::unexpected(InvalidPreferences{});
  auto read = json::read<Preferences>(text);
  // A read can fail on syntax, types or unknown keys; any version other than 1 is invalid.
  if (!read || read->version != 1) return std::unexpected(InvalidPreferences{});
  if (read->installation_id && !is_installation_id(*read->installation_id)) return std::unexpected(InvalidPreferences{});
  return *read;
}

std::expected<Preferences, InvalidPreferences> load_preferences(const std::filesystem::path& data_dir) {
  const auto text = os::read_file(data_dir / file_name);
  if (!text) return std::unexpected(InvalidPreferences{});
  // The outer result is the read itself and the inner one is whether the file exists; an absent
  // file gives the defaults.
  if (!*text) return Preferences{};
  return parse_preferences(**text);
}

bool save_preferences(const std::filesystem::path& data_dir, const Preferences& preferences) {
  // Mode 0600 gives the owner read and write only.
  return os::write_atomic(data_dir / file_name, json::write(preferences), 0600).has_value();
}

std::string new_installation_id() {
  auto id = base::kernel_uuid();
  if (!id) std::abort();
  return *id;
}

}  // namespace host::telemetry
