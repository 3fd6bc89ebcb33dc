#pragma once

// The tokens that the application holds for the provider account of one agent instance, apart from
// the agent program's own sign-in: one file per instance, "agent/quota/credentials/<id>.json" in the
// application data folder, read before every usage reading and written at sign-in and renewal.
//
// The files are private: the folder is 0700 and each file is created 0600 as a new ".tmp" sibling
// (never through a link, never a leftover of another mode) before a byte is written, then renamed
// over the target; a failed write or rename removes the sibling, so no copy of a token stays behind.
// The instance id becomes a file name, so an id other than ASCII letters, digits, "-" and "_" is
// refused before any file is touched. Tokens are wiped from memory when their holder is dropped,
// and never logged.
//
// No lock here: the quota service serialises the writers of one instance's file (sign-in and
// renewal run under its refresh lock); the rename lets a reader see either file whole.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/quota/utc_time.hpp"

namespace agent::quota::credentials {

// A token's text. Its whole buffer is overwritten with zeros before the memory is given back, by
// every path that gives it back (destruction, assignment, the string it was made from).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) noexcept;
  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret other) noexcept;
  ~Secret();

  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.view() == b.view(); }

 private:
  std::string text_;
};

// Overwrites the whole buffer of `text` with zeros and empties it.
void wipe(std::string& text) noexcept;

struct Credentials {
  Secret access_token;                  // authorises the usage requests
  std::optional<Secret> refresh_token;  // without it the tokens are never renewed
  std::optional<UtcTime> expires_at;    // of the access token; without it never renewed before use
  std::optional<std::string> account_id;  // the provider's account or user id, where requests need it

  bool operator==(const Credentials&) const = default;
};

inline constexpr std::string_view invalid_id = "The provider identifier is invalid.";
inline constexpr std::string_view missing_login = "The saved login for this account is missing. Sign in again.";
inline constexpr std::string_view invalid_login = "The saved login for this account is invalid. Sign in again.";
inline constexpr std::string_view invalid_folder = "The credentials folder is invalid.";
inline constexpr std::string_view not_removed = "The saved login could not be removed.";

// "<data_dir>/agent/quota/credentials/<instance_id>.json", or `invalid_id`.
std::expected<std::filesystem::path, std::string> path_for(const std::filesystem::path& data_dir,
                                                           std::string_view instance_id);

// `missing_login` when the file cannot be read, `invalid_login` when it holds no credentials.
std::expected<Credentials, std::string> load(const std::filesystem::path& data_dir, std::string_view instance_id);

// Writes the file: {"access_token", then "refresh_token", "expires_at" (RFC 3339, UTC, "Z") and
// "account_id" when present}, indented. The failing step's text on failure; the previous file then
// stays as it was.
std::expected<void, std::string> save(const std::filesystem::path& data_dir, std::string_view instance_id,
                                      const Credentials& credentials);

// Deletes the file; success when it is gone or never was, else `not_removed`.
std::expected<void, std::string> remove(const std::filesystem::path& data_dir, std::string_view instance_id);

}  // namespace agent::quota::credentials
