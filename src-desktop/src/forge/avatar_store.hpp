#pragma once

// The private on-disk cache of forge pictures, one store and one picture folder per forge host:
//
//   forge-avatars/            0700
//   forge-avatars/<host>.json 0600  which author e-mail is which login and picture, when each
//                                   picture was last shown
//   forge-avatars/<host>/     0700
//   forge-avatars/<host>/<n>  0600  one picture exactly as downloaded, named by the SHA-256 of its
//                                   address
//
// Pictures on the few well-known hosts of the forge settings are shown by their address and never
// stored; every other
// picture reaches the front end as a `data:` address made from its stored copy. Only PNG, JPEG, GIF
// and WebP bytes are ever kept or shown, at most 256 KiB each. Files are written through a fresh
// 0600 sibling renamed into place, so a reader sees a whole old or a whole new file.
//
// Everything here blocks (files, one HTTP request): asynchronous callers run it on the blocking
// pool. The read-modify-write of a store and the pruning of a folder happen under the process-wide
// lookup lock of avatars.hpp; reading a picture does not need it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"
#include "os/files.hpp"

struct sockaddr;

namespace http {
class Client;
}

namespace base {
class Clock;
}  // namespace base

namespace forge::avatars {

inline constexpr std::size_t max_picture_bytes = 262'144;
// A store file larger than this (or not a regular file, or a symbolic link) reads as an empty
// store; so does a stored picture larger than max_picture_bytes as no picture.
inline constexpr std::size_t max_store_bytes = 32 * 1024 * 1024;
// Pictures shown for pull requests are kept this long after their last use.
inline constexpr std::uint64_t picture_lifetime_seconds = 2'592'000;

// What the forge said about one author e-mail.
struct Entry {
  std::optional<std::string> login;  // absent: the forge knew the commit but no account
  std::optional<std::string> url;    // the picture (avatar-service addresses rewritten); only with a login
  std::uint64_t checked = 0;         // seconds since 1970 when the forge was last asked

  bool operator==(const Entry&) const = default;
};

struct Store {
  std::map<std::string, Entry> entries;         // by trimmed, lower-case e-mail
  std::map<std::string, std::uint64_t> pictures;  // picture address -> seconds since 1970 of its last use

  bool operator==(const Store&) const = default;
};

// "forge-avatars/<host>.json" and "forge-avatars/<host>" in the data folder; the host is not checked.
std::filesystem::path store_path(const std::filesystem::path& data_dir, std::string_view host);
std::filesystem::path picture_folder(const std::filesystem::path& data_dir, std::string_view host);

// The file name of a picture: the SHA-256 of its address in 64 lower-case hexadecimal digits.
std::string image_name(std::string_view address);
// "image/png", "image/jpeg", "image/gif" or "image/webp" by the leading bytes; nothing otherwise.
std::optional<std::string_view> image_type(std::string_view bytes);
// "data:<type>;base64,<bytes>" for a recognised image.
std::optional<std::string> data_url(std::string_view bytes);

// An https address without a port of its own on one of the direct hosts.
bool direct(const Settings& settings, std::string_view address);
// An avatar-service address asks for "d=404" (no generated stand-in picture) in place of any "d" or
// "default" of its own; every other address, and one that does not parse, is returned unchanged.
std::string real_picture(const Settings& settings, std::string_view address);

// Writes the file through a fresh 0600 sibling, making its folders and every folder below and
// including "forge-avatars" private (0700) first.
std::expected<void, os::FileError> write_private(const std::filesystem::path& file, std::string_view bytes);

// The host's store; an absent or unreadable file is an empty store.
Store load(const std::filesystem::path& data_dir, std::string_view host);
// A failure is Io.
std::expected<void, ForgeError> save(const std::filesystem::path& data_dir, std::string_view host, const Store& store);
// The store file's text: compact, maps in byte order of their keys.
std::string store_text(const Store& store);
// The store of a file's text; nothing when it does not follow the store's form.
std::optional<Store> read_store(std::string_view text);

// Deletes the host's store and picture folder. A cache folder that is a symbolic link is left
// alone (its target holds someone's files, not this cache). Nothing to delete is no failure.
std::expected<void, std::error_code> remove_cache(const std::filesystem::path& data_dir, std::string_view host);

// Deletes from the picture folder every file that neither an entry of the store (whatever its age)
// nor a picture used within the lifetime names; never fails. Folders inside are left alone, and so
// is a picture folder that is (or whose parent is) a symbolic link.
void prune(const std::filesystem::path& folder, const Store& store, const Settings& settings,
           const base::Clock& clock);

// Whether a connection to this address may carry a picture request: not a loopback, link-local,
// private, shared (100.64/10) or "this network" address, nor such an IPv4 address mapped into IPv6,
// so that a forge cannot make the desktop send requests to its own or its network's services.
bool public_address(const sockaddr& address);

// Where a missing picture may be fetched from: over https, without a user name, from the forge's
// own host or one of the configured picture hosts; nothing for any other address.
struct PictureSource {
  std::string host;
  std::uint16_t port = 443;
  // The forge's own address (its host at the default port), which every request of the account
  // reaches anyway; any other source must reach a public address unless the network settings
  // route its host and port.
  bool forge = false;
};
std::optional<PictureSource> picture_source(const Settings& settings, const model::ForgeRemote& remote,
                                            std::string_view address);

// Where and how a missing picture is fetched.
struct Fetch {
  const http::Client& client;
  const Settings& settings;          // the configured picture hosts
  const model::ForgeRemote& remote;  // its host, at the default port, gets the token; nothing else does
  std::string_view token;
  // The time the request may take; the client's own when absent.
  std::optional<std::chrono::milliseconds> timeout;
};

// The `data:` address of a picture that is not direct: from its stored copy when the folder holds
// one (a copy that is no image gives nothing, and is not fetched again), else downloaded from its
// picture source, checked and stored while `download` is on. A download that fails or may not be
// made turns `download` off, so that the calls sharing the switch only read the folder afterwards.
std::optional<std::string> inline_picture(const Fetch& fetch, const std::filesystem::path& folder,
                                          std::string_view address, bool& download);

}  // namespace forge::avatars
