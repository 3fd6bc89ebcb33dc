#pragma once

// The telemetry preferences file "telemetry.json" of the data folder: the user's choice and the
// random installation identifier, the only identity an event carries. The file is one compact
// object {"version":1,"enabled":…,"installationId":…}; anything else in it makes it invalid, and an
// invalid file switches telemetry off until the user sets the choice again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host::telemetry {

struct Preferences {
  std::uint8_t version = 1;
  bool enabled = true;
  std::optional<std::string> installation_id;

  bool operator==(const Preferences&) const = default;
};

// The file that cannot serve: unreadable, not the strict form, another version, or an identifier
// that is not a canonical version-4 UUID. Its reason is not kept.
struct InvalidPreferences {};

// The preferences of the file's text.
std::expected<Preferences, InvalidPreferences> parse_preferences(std::string_view text);

// The data folder's file; a missing file gives the defaults (on, no identifier).
std::expected<Preferences, InvalidPreferences> load_preferences(const std::filesystem::path& data_dir);

// Replaces the file in one step; false when it could not be written (nothing half-written stays).
bool save_preferences(const std::filesystem::path& data_dir, const Preferences& preferences);

// Whether the text is a version-4 UUID in its 36-character lower-case hyphenated form.
bool is_installation_id(std::string_view text);

// A new identifier from the kernel's random source. The process cannot go on without randomness:
// a refusal ends it.
std::string new_installation_id();

}  // namespace host::telemetry
