/*
 * Keeps a per-host cache of forge avatar pictures under the data folder's "forge-avatars" folder:
 * a JSON store of entries and picture use times, and picture files named by the SHA-256 of their
 * address. inline_picture answers a picture as a data URL from the cached copy, or downloads it
 * when the address is allowed, sending the token only to the forge's own address and otherwise
 * checking that the address connected to is public. write_private makes the cache folders private
 * and replaces files in one step, prune deletes pictures neither referenced nor recently used, and
 * remove_cache drops one host's store and pictures.
 */
#include "forge/avatar_store.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/epoch.hpp"
#include "base/text.hpp"
#include "base/url_form.hpp"
#include "forge/bounded_file.hpp"
#include "forge/transport.hpp"
#include "git/sha256.hpp"
#include "http/client.hpp"
#include "model/json/codec.hpp"
#include "os/base64.hpp"
#include "os/fd.hpp"
#include "base/clock.hpp"

// An entry's login and url may be null; checked is required, so an entry without it fails the
// whole store read.
template <>
struct json::Record<forge::avatars::Entry> {
  using T = forge::avatars::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{
      json::field("login", &T::login, json::nullable),
      json::field("url", &T::url, json::nullable),
      json::field("checked", &T::checked),
  };
};

// Both fields are defaulted, so a store missing either key still reads, with that part empty.
template <>
struct json::Record<forge::avatars::Store> {
  using T = forge::avatars::Store;
  static constexpr std::string_view name = "Store";
  static constexpr auto fields = std::tuple{
      json::field("entries", &T::entries, json::defaulted),
      json::field("pictures", &T::pictures, json::defaulted),
  };
};

namespace forge::avatars {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view cache_folder = "forge-avatars";

using base::lower_ascii;

// True when any component of the path equals the cache folder name; write_private uses it to tell
// the cache's folders from the data folder above them.
bool has_cache_component(const fs::path& folder) {
  return std::any_of(folder.begin(), folder.end(), [](const fs::path& part) { return part == cache_folder; });
}

}  // namespace

fs::path store_path(const fs::path& data_dir, std::string_view host) {
  return data_dir / cache_folder / (std::string(host) + ".json");
}

fs::path picture_folder(const fs::path& data_dir, std::string_view host) {
  return data_dir / cache_folder / std::string(host);
}

// Hashing makes the file name independent of the address's characters, and the same address always
// maps to the same file.
std::string image_name(std::string_view address) { return git::sha256_hex(address); }

// Only the leading bytes are checked; WebP needs "RIFF" at the start and "WEBP" at bytes 8 to 11,
// so at least 12 bytes.
std::optional<std::string_view> image_type(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// Bytes of no recognised type give nothing, so a cached or downloaded non-image is never shown.
std::optional<std::string> data_url(std::string_view bytes) {
  const auto type = image_type(bytes);
  if (!type) return std::nullopt;
  std::string out = "data:";
  out += *type;
  out += ";base64,";
  out += os::base64_encode(bytes);
  return out;
}

// Only a plain https address on the default port, with a non-empty host on the configured list,
// counts as direct.
bool direct(const Settings& settings, std::string_view address) {
  const auto place = place_of(address);
  if (!place || place->scheme != "https" || place->other_port || place->host.empty()) return false;
  const auto all = settings.direct_picture_hosts();
  return std::find(all.begin(), all.end(), place->host) != all.end();
}

// Example: a query "s=80&d=identicon" on an avatar host becomes "s=80&d=404"; addresses on other
// hosts, or without an authority, come back unchanged.
std::string real_picture(const Settings& settings, std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority()) return std::string(address);
  const std::string host = lower_ascii(parsed->encoded_host());
  if (host != settings.avatar_web_host && host != settings.avatar_secure_host) return std::string(address);
  std::string query;
  if (parsed->has_query()) {
    std::string_view rest = parsed->encoded_query();
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (piece.empty()) continue;
      const std::size_t eq = piece.find('=');
      // Keys are form-decoded before comparison, so an encoded "d" is dropped too; kept pairs are
      // re-encoded.
      const std::string key = base::form_decode(piece.substr(0, eq));
      const std::string value = eq == std::string_view::npos ? std::string() : base::form_decode(piece.substr(eq + 1));
      if (key == "d" || key == "default") continue;
      base::form_encode_to(query, key);
      query += '=';
      base::form_encode_to(query, value);
      query += '&';
    }
  }
  // Appended last and unconditionally, so an address with no query also gets "d=404".
  query += "d=404";
  boost::urls::url rewritten(*parsed);
  rewritten.set_encoded_query(query);
  return std::string(rewritten.buffer());
}

std::expected<void, os::FileError> write_private(const fs::path& file, std::string_view bytes) {
  const fs::path folder = file.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(os::FileError{os::FileError::Kind::Io, folder, error.value(), "create"});
  // The cache's own folders, outermost first, become private; the data folder above is left as it is.
  std::vector<fs::path> private_folders;
  // Example: for "data/forge-avatars/host" this collects that folder and "data/forge-avatars",
  // then stops at "data", which has no cache component.
  for (fs::path at = folder; !at.empty() && has_cache_component(at); at = at.parent_path()) {
    private_folders.push_back(at);
    // Guards against a root whose parent is itself.
    if (at == at.parent_path()) break;
  }
  // Outermost first, so each folder is made private before the folder inside it.
  for (auto it = private_folders.rbegin(); it != private_folders.rend(); ++it) {
    if (auto made = os::create_private_dir(*it); !made) return std::unexpected(std::move(made.error()));
  }
  return os::write_atomic(file, bytes, 0600);
}

std::string store_text(const Store& store) { return json::write(store); }

std::optional<Store> read_store(std::string_view text) {
  auto read = json::read<Store>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Store load(const fs::path& data_dir, std::string_view host) {
  auto text = read_bounded_file(store_path(data_dir, host), max_store_bytes, Links::refuse);
  // A read error, a missing file and a store that does not parse all give an empty Store.
  if (!text || !*text) return {};
  auto store = read_store(**text);
  return store ? std::move(*store) : Store{};
}

std::expected<void, ForgeError> save(const fs::path& data_dir, std::string_view host, const Store& store) {
  auto written = write_private(store_path(data_dir, host), store_text(store));
  // Only the numeric code of the file error is kept, as a system error code.
  if (!written) return std::unexpected(ForgeError::io(std::error_code(written.error().code, std::system_category())));
  return {};
}

std::expected<void, std::error_code> remove_cache(const fs::path& data_dir, std::string_view host) {
  std::error_code error;
  // symlink_status does not follow a link, so a missing cache folder, or a link in its place,
  // means nothing is removed.
  if (!fs::is_directory(fs::symlink_status(data_dir / cache_folder, error))) return {};
  std::error_code store_error;
  fs::remove(store_path(data_dir, host), store_error);
  // Both removals are attempted even when the first fails; a missing file or folder is no failure,
  // and the store's error is reported before the folder's.
  if (store_error == std::errc::no_such_file_or_directory) store_error.clear();
  // remove_all takes a link at the picture folder away, not its target's files.
  std::error_code folder_error;
  fs::remove_all(picture_folder(data_dir, host), folder_error);
  if (folder_error == std::errc::no_such_file_or_directory) folder_error.clear();
  if (store_error) return std::unexpected(store_error);
  if (folder_error) return std::unexpected(folder_error);
  return {};
}

void prune(const fs::path& folder, const Store& store, const Settings& settings, const base::Clock& clock) {
  // The folder and the one above it are opened without following a link: a link planted in their
  // place would otherwise have every file of its target deleted.
  const os::Fd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Any failure to open the folder leaves every picture in place.
  if (!parent) return;
  os::Fd pictures(::openat(parent.get(), folder.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pictures) return;
  // The descriptor number is taken before release hands ownership to fdopendir; it stays valid
  // while the listing is open.
  const int pictures_fd = pictures.get();
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(pictures.release()), ::closedir);
  if (!listing) return;
  const auto since = clock.system_now().time_since_epoch();
  // A clock before the epoch makes every age 0, so no picture expires by age.
  const bool before_epoch = since.count() < 0;
  const std::uint64_t now = base::epoch_seconds(clock.system_now());

  std::set<std::string> keep;
  for (const auto& [email, entry] : store.entries) {
    // Pictures referenced by entries are kept at any age; direct addresses get no cached file, so
    // they are never kept.
    if (entry.url && !direct(settings, *entry.url)) keep.insert(image_name(*entry.url));
  }
  for (const auto& [address, used] : store.pictures) {
    // Example: now 1000 and used 400 give age 600; the picture is kept only while 600 is below
    // picture_lifetime_seconds. A use time in the future counts as age 0.
    const std::uint64_t age = before_epoch || used >= now ? 0 : now - used;
    if (age < picture_lifetime_seconds && !direct(settings, address)) keep.insert(image_name(address));
  }
  // Names are compared as bytes; names that are not UTF-8 never match a picture name.
  std::vector<std::string> unused;
  // Names are collected first and deleted after the listing is read, so the folder is not changed
  // during readdir.
  while (const ::dirent* item = ::readdir(listing.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == ".." || keep.contains(std::string(name))) continue;
    unused.emplace_back(name);
  }
  // unlinkat without AT_REMOVEDIR: a folder that someone put here stays.
  for (const std::string& name : unused) ::unlinkat(pictures_fd, name.c_str(), 0);
}

namespace {

bool public_ipv4(std::uint32_t address) {
  struct Block {
    std::uint32_t network;
    int bits;
  };
  // "This network", private (RFC 1918), shared (carrier-grade NAT), loopback and link-local.
  static constexpr Block refused[] = {{0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},
                                      {0xa9fe0000, 16}, {0xac100000, 12}, {0xc0a80000, 16}};
  return std::none_of(std::begin(refused), std::end(refused), [address](const Block& block) {
    return (address >> (32 - block.bits)) == (block.network >> (32 - block.bits));
  });
}

// A connection route of the client ("host:port:address:port", an empty host or port matching any)
// for this host and port: the user's network settings send it where they mean it to go.
bool routed(const http::Client& client, std::string_view host, std::uint16_t port) {
  for (const std::string& route : client.options().connect_to) {
    const std::size_t colon = route.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view route_host = std::string_view(route).substr(0, colon);
    std::string_view route_port = std::string_view(route).substr(colon + 1);
    // The port ends at the next colon; for example ":443:..." matches any host on port 443.
    route_port = route_port.substr(0, route_port.find(':'));
    if ((route_host.empty() || lower_ascii(route_host) == host) &&
        (route_port.empty() || route_port == std::to_string(port)))
      return true;
  }
  return false;
}

}  // namespace

// Any family other than IPv4 and IPv6 counts as not public.
bool public_address(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in v4{};
    // The address is copied into the family's own structure rather than cast.
    std::memcpy(&v4, &address, sizeof v4);
    return public_ipv4(ntohl(v4.sin_addr.s_addr));
  }
  if (address.sa_family != AF_INET6) return false;
  sockaddr_in6 v6{};
  std::memcpy(&v6, &address, sizeof v6);
  const unsigned char* b = v6.sin6_addr.s6_addr;
  // ::ffff:a.b.c.d reaches the IPv4 address a.b.c.d.
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
    return public_ipv4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15]);
  if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) || IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;                 // fc00::/7, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10, link-local
  // Every other IPv6 address counts as public.
  return true;
}

std::optional<PictureSource> picture_source(const Settings& settings, const model::ForgeRemote& remote,
                                            std::string_view address) {
  const auto place = place_of(address);
  // Only https without user information may be fetched.
  if (!place || place->scheme != "https" || place->userinfo) return std::nullopt;
  const bool forge_host = place->host == remote.host;
  const auto hosts = settings.direct_picture_hosts();
  if (!forge_host && std::find(hosts.begin(), hosts.end(), place->host) == hosts.end()) return std::nullopt;
  // The forge flag needs the forge host and no other_port; the same host on another port is
  // fetched without the token.
  return PictureSource{.host = place->host, .port = place->port, .forge = forge_host && !place->other_port};
}

std::optional<std::string> inline_picture(const Fetch& fetch, const fs::path& folder, std::string_view address,
                                          bool& download) {
  const fs::path file = folder / image_name(address);
  auto stored = read_bounded_file(file, max_picture_bytes, Links::refuse);
  // A copy that cannot be read (a link, a FIFO, a file too large) is as one that is no image.
  if (!stored) return std::nullopt;
  // A stored copy that is no recognised image gives nothing, and no download is tried.
  if (*stored) return data_url(**stored);
  if (!download) return std::nullopt;

  const auto source = picture_source(fetch.settings, fetch.remote, address);
  if (!source) {
    download = false;
    return std::nullopt;
  }
  http::Request request;
  request.url = std::string(address);
  request.timeout = fetch.timeout;
  if (source->forge) {
    // Only the forge's own address gets the token: another port of the host is another service.
    if (fetch.remote.kind == model::ForgeKind::gitlab) {
      request.headers.emplace_back("PRIVATE-TOKEN", std::string(fetch.token));
    } else {
      request.headers.emplace_back("Authorization", "Bearer " + std::string(fetch.token));
    }
  } else if (!routed(fetch.client, source->host, source->port)) {
    // Checked on the address actually connected to: a public name may resolve to a local one.
    request.accept_address = public_address;
  }
  auto answer = send_bytes(fetch.client, std::move(request), fetch.remote.host, max_picture_bytes);
  // A truncated answer, a failed one or bytes of no known image type are refused, and nothing is
  // written.
  if (!answer || answer->truncated || !image_type(answer->bytes)) {
    download = false;
    return std::nullopt;
  }
  // A picture that cannot be written is not returned either, though it was downloaded.
  if (!write_private(file, answer->bytes)) return std::nullopt;
  return data_url(answer->bytes);
}

}  // namespace forge::avatars
