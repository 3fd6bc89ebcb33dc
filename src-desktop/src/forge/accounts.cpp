/*
 * Stores one forge account per host as a pretty-printed JSON file named after the host in a
 * "forge" folder of the data directory, holding kind, login, optional email and token. Every entry
 * point that takes a host validates it first, because the host becomes the file name. Reads go
 * through a bounded reader that refuses links, and a file that cannot be read or parsed counts as
 * no account. Saves create the folder privately and write the file with mode 0600; update_identity
 * and remove do their work on a locked file. Remembered keeps token look-ups keyed by file and
 * stamp, so that an unchanged file is not read again.
 */
#include "forge/accounts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "git/error.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "base/text.hpp"
#include "forge/bounded_file.hpp"
#include "forge/transport.hpp"
#include "os/files.hpp"

// The field names are the keys inside the files on disk; email may be null.
template <>
struct json::Record<forge::accounts::Stored> {
  using T = forge::accounts::Stored;
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields = std::tuple{
      json::field("kind", &T::kind),
      json::field("login", &T::login),
      json::field("email", &T::email, json::nullable),
      json::field("token", &T::token),
  };
};

namespace forge::accounts {

namespace {

constexpr std::string_view folder_name = "forge";

// True for any entry the stat can read, file or folder; any failure, not only absence, gives
// false.
bool stat_succeeds(const std::filesystem::path& path) {
  struct ::stat entry {};
  return ::stat(path.c_str(), &entry) == 0;
}

ForgeError file_error(const os::FileError& error) {
  // Only a failed system call carries an errno; the other kinds (a folder of another user) are
  // refusals of access.
  const int code = error.kind == os::FileError::Kind::Io ? error.code : EACCES;
  return ForgeError::io(std::error_code(code, std::system_category()));
}

// A token worth storing: one that can be sent, and not empty.
std::expected<void, ForgeError> check_sendable_token(std::string_view token) {
  // An empty token is refused here, and check_token judges everything else.
  if (token.empty()) return std::unexpected(ForgeError::invalid("The token is not valid."));
  return check_token(token);
}

// A file's name decides the host its token goes to: in a folder of another user, or one that
// every user may write to, a file could have been renamed to send its token elsewhere. A folder
// writable by the user's group is allowed (with a group of its own, as is usual, that is the user).
std::expected<void, ForgeError> check_folder(const std::filesystem::path& folder) {
  struct ::stat entry {};
  if (::stat(folder.c_str(), &entry) != 0) {
    // A missing folder passes, since it cannot hold a token file.
    if (errno == ENOENT) return {};
    return std::unexpected(ForgeError::io(std::error_code(errno, std::system_category())));
  }
  // Refused when the folder is owned by another effective user or is writable by others; the group
  // write bit is not checked.
  if (entry.st_uid != ::geteuid() || (entry.st_mode & S_IWOTH) != 0)
    return std::unexpected(ForgeError::io(std::make_error_code(std::errc::permission_denied)));
  return {};
}

}  // namespace

std::expected<void, ForgeError> check_host(std::string_view host) {
  // For example "Host.example" fails on the upper-case letter, and ".a", "a." and "a..b" fail the
  // dot rules; 253 characters at most.
  const bool allowed = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (host.empty() || host.size() > 253 || !allowed || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string_view::npos)
    return std::unexpected(ForgeError::invalid(fmt::format("{} is not a host name.", git::quoted(host))));
  return {};
}

bool valid_login(model::ForgeKind kind, std::string_view login) {
  // For example "-a" fails for both kinds, and "a.b" passes only for gitlab.
  const auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (login.empty()) return false;
  switch (kind) {
    case model::ForgeKind::github:
      return login.size() <= 39 && login.front() != '-' &&
             std::all_of(login.begin(), login.end(), [&](char c) { return alphanumeric(c) || c == '-' || c == '_'; });
    case model::ForgeKind::gitlab:
      return login.size() <= 255 && login.front() != '-' && login.front() != '.' &&
             std::all_of(login.begin(), login.end(),
                         [&](char c) { return alphanumeric(c) || c == '-' || c == '_' || c == '.'; });
  }
  // Reached only for a kind value outside the enumeration.
  return false;
}

std::expected<void, ForgeError> check_login(std::string_view host, model::ForgeKind kind, std::string_view login) {
  if (valid_login(kind, login)) return {};
  // The message names the host, not the rejected login.
  return std::unexpected(ForgeError::invalid(fmt::format("{} gave a login that is not valid.", host)));
}

std::filesystem::path path_for(const std::filesystem::path& data_dir, std::string_view host) {
  // For example data_dir "/d" and host "h.example" give "/d/forge/h.example.json"; callers check
  // the host before building the path.
  return data_dir / folder_name / (std::string(host) + ".json");
}

std::optional<Found> read(const std::filesystem::path& file) {
  // The host is recovered from the file's stem, so a file whose name is not UTF-8 is skipped.
  const std::string host = file.stem().string();
  if (!base::is_valid_utf8(host)) return std::nullopt;
  auto text = read_bounded_file(file, max_file_bytes, Links::refuse);
  // A read error or a missing text both count as no account.
  if (!text || !*text) return std::nullopt;
  auto stored = json::read<Stored>(**text);
  if (!stored) return std::nullopt;
  return Found{host, std::move(*stored)};
}

std::expected<std::vector<model::ForgeAccount>, ForgeError> list(const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = data_dir / folder_name;
  std::vector<model::ForgeAccount> accounts;
  // If the folder cannot be stat'ed, the result is an empty list, not an error.
  if (!stat_succeeds(folder)) return accounts;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::unexpected(ForgeError::io(error));
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    // Files with another extension, or named just ".json", are skipped, as are unreadable or
    // malformed files.
    if (path.extension() != ".json" || path.stem().empty()) continue;
    auto found = read(path);
    if (!found) continue;
    accounts.push_back(
        model::ForgeAccount{found->host, found->stored.kind, std::move(found->stored.login), found->stored.email});
  }
  // Sorted by host so the listing does not depend on directory order.
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const model::ForgeAccount& a, const model::ForgeAccount& b) { return a.host < b.host; });
  return accounts;
}

std::expected<std::optional<Found>, ForgeError> token(const std::filesystem::path& data_dir, std::string_view host) {
  if (auto checked = check_host(host); !checked) return std::unexpected(std::move(checked.error()));
  // The folder is checked on every look-up, because the file name decides which host the token
  // goes to.
  if (auto folder = check_folder(data_dir / folder_name); !folder) return std::unexpected(std::move(folder.error()));
  const std::filesystem::path file = path_for(data_dir, host);
  // A file that cannot be stat'ed is answered as no account.
  if (!stat_succeeds(file)) return std::optional<Found>();
  return read(file);
}

std::optional<std::optional<Found>> Remembered::find(const std::filesystem::path& file,
                                                     const os::FileStamp& stamp) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(file);
  // A different stamp means the file changed after it was remembered; an outer nullopt means
  // nothing is remembered, while an inner nullopt is a remembered absence.
  if (found == entries_.end() || found->second.stamp != stamp) return std::nullopt;
  return found->second.found;
}

void Remembered::remember(const std::filesystem::path& file, const os::FileStamp& stamp, bool settled,
                          std::optional<Found> found) {
  std::lock_guard lock(mutex_);
  // For an unsettled stamp any entry is dropped instead of kept, so the next look-up reads the
  // file again.
  if (!settled) {
    entries_.erase(file);
    return;
  }
  entries_.insert_or_assign(file, Entry{stamp, std::move(found)});
}

std::expected<std::optional<Found>, ForgeError> token(const std::filesystem::path& data_dir, std::string_view host,
                                                      Remembered& remembered) {
  if (auto checked = check_host(host); !checked) return std::unexpected(std::move(checked.error()));
  if (auto folder = check_folder(data_dir / folder_name); !folder) return std::unexpected(std::move(folder.error()));
  const std::filesystem::path file = path_for(data_dir, host);
  // The time is taken before the stamp, so settled compares the stamp with a moment no later than
  // the look at the file.
  const auto taken = std::chrono::system_clock::now();
  const std::optional<os::FileStamp> stamp = os::stamp_of(file);
  // A file that cannot be looked at is read as `token` reads it, and nothing is kept.
  if (!stamp) return token(data_dir, host);
  if (auto kept = remembered.find(file, *stamp)) return std::move(*kept);
  // A stamp showing the file is absent is remembered as no account, without a read.
  std::optional<Found> found = stamp->exists ? read(file) : std::nullopt;
  remembered.remember(file, *stamp, os::settled(*stamp, taken), found);
  return found;
}

std::expected<void, ForgeError> save(const std::filesystem::path& data_dir, const model::ForgeAccount& account,
                                     std::string_view token) {
  if (auto checked = check_host(account.host); !checked) return std::unexpected(std::move(checked.error()));
  if (auto checked = check_login(account.host, account.kind, account.login); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = check_sendable_token(token); !checked) return std::unexpected(std::move(checked.error()));
  // Made private on every save: a folder loosened by hand is tightened again.
  if (auto made = os::create_private_dir(data_dir / folder_name); !made)
    return std::unexpected(file_error(made.error()));
  // The host is not stored in the file; it is recovered from the file name.
  const Stored stored{account.kind, account.login, account.email, std::string(token)};
  const std::string text = json::write_pretty(json::to_value(stored));
  // A file that could not be read back would lose the account.
  if (text.size() > max_file_bytes)
    return std::unexpected(ForgeError::io(std::make_error_code(std::errc::file_too_large)));
  // Mode 0600 limits reading of the token file to its owner.
  if (auto written = os::write_atomic(path_for(data_dir, account.host), text, 0600); !written)
    return std::unexpected(file_error(written.error()));
  return {};
}

std::expected<std::optional<model::ForgeAccount>, ForgeError> update_identity(const std::filesystem::path& data_dir,
                                                                            std::string_view host,
                                                                            std::string_view token,
                                                                            std::string login,
                                                                            std::optional<std::string> email) {
  if (auto checked = check_host(host); !checked) return std::unexpected(std::move(checked.error()));
  // The locked file stays in scope until return, so the read and the write below both happen under
  // it.
  const auto file = os::LockedFile::lock(path_for(data_dir, host));
  std::optional<Found> current = read(file.path());
  // When no account is stored the answer is empty, not an error, and nothing is created.
  if (!current) return std::optional<model::ForgeAccount>();
  Stored& stored = current->stored;
  if (auto checked = check_login(host, stored.kind, login); !checked) return std::unexpected(std::move(checked.error()));
  // The identity is written only when the stored token equals the caller's, and only when the
  // login or email differs, so an unchanged identity costs no write.
  const bool same_token = stored.token == token;
  if (same_token && (stored.login != login || stored.email != email)) {
    if (auto made = os::create_private_dir(data_dir / folder_name); !made)
      return std::unexpected(file_error(made.error()));
    stored.login = std::move(login);
    stored.email = std::move(email);
    const std::string text = json::write_pretty(json::to_value(stored));
    if (text.size() > max_file_bytes)
      return std::unexpected(ForgeError::io(std::make_error_code(std::errc::file_too_large)));
    if (auto written = file.write(text, 0600); !written) return std::unexpected(file_error(written.error()));
  }
  // When the token differs the parameters go unused and the stored identity is answered.
  return model::ForgeAccount{std::move(current->host), stored.kind, std::move(stored.login), std::move(stored.email)};
}

std::expected<void, ForgeError> remove(const std::filesystem::path& data_dir, std::string_view host) {
  if (auto checked = check_host(host); !checked) return std::unexpected(std::move(checked.error()));
  const auto file = os::LockedFile::lock(path_for(data_dir, host));
  // A file that is already missing counts as removed.
  if (::unlink(file.path().c_str()) != 0 && errno != ENOENT)
    return std::unexpected(ForgeError::io(std::error_code(errno, std::system_category())));
  return {};
}

}  // namespace forge::accounts
