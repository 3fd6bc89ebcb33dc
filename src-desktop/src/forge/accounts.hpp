#pragma once

// The user's forge accounts, one file per host: "forge/<host>.json" in the application data
// folder, holding the forge kind, the login, the e-mail address when known and the token. Every
// look-up reads the folder or the file again, so a file changed outside the application counts at
// the next one. An unreadable or damaged account file counts as no account and is not reported.
//
// The token is the user's secret: it leaves this module only inside `Stored`, is never logged and
// never part of an error text; `model::ForgeAccount`, what the rest of the system sees of an
// account, has no token.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/error.hpp"
#include "model/forge.hpp"

namespace forge::accounts {

// The content of one account file.
struct Stored {
  model::ForgeKind kind = model::ForgeKind::github;
  std::string login;
  std::optional<std::string> email;
  std::string token;

  bool operator==(const Stored&) const = default;
};

// An account file read: the host its name gives, and its content.
struct Found {
  std::string host;
  Stored stored;

  bool operator==(const Found&) const = default;
};

// A host is 1 to 253 bytes of "a"-"z", "0"-"9", "-" and ".", neither beginning nor ending with "."
// and holding no "..". Refused: Invalid with "\"<host>\" is not a host name." (the host quoted with
// escapes).
std::expected<void, ForgeError> check_host(std::string_view host);

// "forge/<host>.json" in the data folder; the host is not checked.
std::filesystem::path path_for(const std::filesystem::path& data_dir, std::string_view host);

// The stored accounts sorted by host (bytes), tokens left out. No "forge" folder: none; a folder
// that cannot be listed: Io. Files named other than "<name>.json", and files that do not read as
// an account, are passed over.
std::expected<std::vector<model::ForgeAccount>, ForgeError> list(const std::filesystem::path& data_dir);

// One account file: the host is its name without the last extension. Nothing when the name is not
// UTF-8 or the file cannot be read as an account: "kind", "login" and "token" are required,
// "email" may be absent or null, other keys are ignored, only white space may follow the object.
std::optional<Found> read(const std::filesystem::path& file);

// The account stored for `host`, nothing when there is none (or it cannot be read); a refused host
// name fails before any file is touched.
std::expected<std::optional<Found>, ForgeError> token(const std::filesystem::path& data_dir, std::string_view host);

}  // namespace forge::accounts
