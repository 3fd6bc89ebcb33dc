#pragma once

// The user's forge accounts, one file per host: "forge/<host>.json" in the application data
// folder, holding the forge kind, the login, the e-mail address when known and the token. Every
// look-up reads the folder or the file again, so a file changed outside the application counts at
// the next one. An unreadable or damaged account file counts as no account and is not reported.
//
// The token is the user's secret: it leaves this module only inside `Stored`, is never logged and
// never part of an error text; `model::ForgeAccount`, what the rest of the system sees of an
// account, has no token.
//
// Writing: the file is private (0600 in a 0700 folder) and replaced in one step through the
// sibling "<host>.json.tmp", which is created afresh with mode 0600 (never through a link) before
// any byte is written and removed when the write fails, so the account file holds the old account
// or the new one, whole. Saves and removals of one host are serialised by the file's process-wide
// lock (os::LockedFile).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"
#include "forge/remembered_accounts.hpp"

namespace http {
class Client;
}

namespace forge::accounts {

// The largest account file read or written. A file that is larger, not a regular file, or a
// symbolic link is not read (it counts as damaged); a save or identity update whose file would be
// larger fails with Io and writes nothing.
inline constexpr std::size_t max_file_bytes = 1024 * 1024;

// A host is 1 to 253 bytes of "a"-"z", "0"-"9", "-" and ".", neither beginning nor ending with "."
// and holding no "..". Refused: Invalid with "\"<host>\" is not a host name." (the host quoted with
// escapes).
std::expected<void, ForgeError> check_host(std::string_view host);

// Whether a login is one the forge could have given, by the forge's own rule for user names, so
// that a forge's answer can never store (or put in front of the user) escape sequences, NUL or
// look-alike text. GitHub: 1 to 39 ASCII letters, digits, "-" and "_" (managed users have
// "name_suffix"), not beginning with "-". GitLab: 1 to 255 ASCII letters, digits, "_", "-" and
// ".", not beginning with "-" or ".". Legacy names with doubled or trailing hyphens pass.
bool valid_login(model::ForgeKind kind, std::string_view login);

// Nothing, or Invalid "<host> gave a login that is not valid." (valid_login).
std::expected<void, ForgeError> check_login(std::string_view host, model::ForgeKind kind, std::string_view login);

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
// name fails before any file is touched. A "forge" folder of another user, or one that every user
// may write to, is Io "Permission denied": another user could have renamed a file there so that its
// token goes to another host (the next save makes the folder private again).
std::expected<std::optional<Found>, ForgeError> token(const std::filesystem::path& data_dir, std::string_view host);

// `token`, with the file read only when its stamp differs from the one `remembered` kept.
std::expected<std::optional<Found>, ForgeError> token(const std::filesystem::path& data_dir, std::string_view host,
                                                      Remembered& remembered);

// Stores the account with its token, replacing the host's earlier one. The host, the login
// (check_login) and the token are checked first (an empty token, or one that forge::check_token
// refuses, is Invalid "The token is not valid."); any file failure is Io, and leaves the earlier
// account file as it was.
std::expected<void, ForgeError> save(const std::filesystem::path& data_dir, const model::ForgeAccount& account,
                                     std::string_view token);

// The login and e-mail address of the host's account, as the forge now gives them for `token`,
// written only while the stored account still holds that same token: an account removed or saved
// anew while the forge was asked is never overwritten with the older one. A login that
// check_login refuses for the stored kind changes nothing and is its error. Answers the account
// as stored afterwards, nothing when there is none.
std::expected<std::optional<model::ForgeAccount>, ForgeError> update_identity(const std::filesystem::path& data_dir,
                                                                            std::string_view host,
                                                                            std::string_view token,
                                                                            std::string login,
                                                                            std::optional<std::string> email);

// Deletes the host's account file; none there is no failure. A refused host touches nothing.
std::expected<void, ForgeError> remove(const std::filesystem::path& data_dir, std::string_view host);

}  // namespace forge::accounts

namespace forge {

// Whose token it is, as the forge says.
struct Identity {
  std::string login;
  std::optional<std::string> email;

  bool operator==(const Identity&) const = default;
};

// Asks the forge at `host` who owns `token`: on GitHub the GraphQL viewer's login, then the REST
// user record's e-mail address (a failure of that second request only leaves the address out); on
// GitLab the REST user record's "username" and e-mail address. A token that forge::check_token
// refuses fails before any request. Blocks for up to the client's time-out: asynchronous callers
// run it on the blocking pool.
std::expected<Identity, ForgeError> identity(const http::Client& client, const Settings& settings,
                                             std::string_view host, std::string_view token, model::ForgeKind kind);

// The readers of those answers. GitHub: the string at "/data/viewer/login", else BadResponse
// "no viewer login". GitLab: the top-level string "username", else BadResponse "no username"; the
// e-mail address from "email", then "public_email".
std::expected<std::string, ForgeError> read_viewer_login(const boost::json::value& answer, std::string_view host);
std::optional<std::string> read_github_email(const boost::json::value& user);
std::expected<Identity, ForgeError> read_gitlab_user(const boost::json::value& answer, std::string_view host);

}  // namespace forge
