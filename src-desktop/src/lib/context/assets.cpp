/*
 * Serves the embedded front end. A request path is trimmed, percent-decoded and tried against a
 * fixed list of keys. Each key is found by binary search over the sorted file table and
 * Brotli-decompressed on every call. The content type comes from sniffing the decompressed bytes
 * for HTML or PNG, then from the extension. Pages also get a policy built from the configured
 * directives plus the global and per-page hashes.
 */
#include "lib/context/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "lib/context/brotli.hpp"

namespace context {
namespace {

// Upper-cases ASCII letters only, so signatures compare without case while all other bytes pass
// through unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The HTML signatures of the MIME sniffing rules: after leading white space, one of these
// (compared without case) followed by a space or ">".
constexpr std::array<std::string_view, 17> html_signatures = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",  "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",      "<BODY",   "<BR", "<P",   "<!--"};

// Example: a newline and two spaces are skipped, then "<html>" matches "<HTML" followed by ">";
// "<htmlx" is rejected because "x" is neither a space nor ">".
bool looks_like_html(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\f' ||
                              bytes[i] == '\r')) {
    ++i;
  }
  for (auto sig : html_signatures) {
    // Each signature needs one byte after it for the terminator check, so shorter remaining input
    // skips it; i never exceeds the size, so the subtraction cannot wrap.
    if (bytes.size() - i < sig.size() + 1) continue;
    bool match = true;
    for (std::size_t k = 0; k < sig.size() && match; ++k) {
      match = ascii_upper(static_cast<char>(bytes[i + k])) == sig[k];
    }
    const auto next = bytes[i + sig.size()];
    if (match && (next == ' ' || next == '>')) return true;
  }
  return false;
}

bool looks_like_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return bytes.size() >= sizeof signature && std::equal(std::begin(signature), std::end(signature), bytes.begin());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string replace_invalid_utf8(const std::string& bytes) { return base::lossy_utf8(bytes); }

}  // namespace

std::string content_type(std::span<const std::uint8_t> bytes, std::string_view path) {
  if (looks_like_html(bytes)) return "text/html";
  if (looks_like_png(bytes)) return "image/png";
  // The extension is taken from the last path segment only, dot included, so "a.b/c" has none and
  // "x.tar.js" gives ".js"; matching is case-sensitive.
  const auto name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  static constexpr std::pair<std::string_view, std::string_view> by_extension[] = {
      {".html", "text/html"},   {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".txt", "text/plain"},
      {".svg", "image/svg+xml"}};
  for (const auto& [e, type] : by_extension) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An escape needs both following characters to be hex digits: "%2F" becomes "/", while "%zz"
    // or a trailing "%4" are copied unchanged.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  // Decoding may yield any byte values, so invalid UTF-8 is replaced once the whole path is built.
  return replace_invalid_utf8(out);
}

AssetStore::AssetStore(const EmbeddedFrontend& data, CspDirectives configured)
    : data_(data), configured_(std::move(configured)) {}

const EmbeddedFile* AssetStore::find(std::string_view key) const {
  // The binary search relies on the file table being sorted byte-wise by key; an exact match is
  // still checked afterwards.
  const auto it = std::lower_bound(data_.files.begin(), data_.files.end(), key,
                                   [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it == data_.files.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetStore::file(std::string_view key) const {
  const EmbeddedFile* f = find(key);
  if (f == nullptr) return std::nullopt;
  // Decompressed anew on every call; a damaged stream gives nothing, and get then tries its next
  // candidate.
  return brotli_decompress(std::span<const std::uint8_t>(f->data, f->size));
}

std::span<const std::string_view> AssetStore::page_hashes(std::string_view key) const {
  const auto it = std::lower_bound(data_.pages.begin(), data_.pages.end(), key,
                                   [](const EmbeddedPage& p, std::string_view k) { return p.key < k; });
  if (it == data_.pages.end() || it->key != key) return {};
  return it->hashes;
}

std::string AssetStore::page_policy(std::string_view key) const {
  return csp_text(page_csp(configured_, data_.global_hashes, page_hashes(key)));
}

std::optional<shell::Asset> AssetStore::get(std::string_view request) const {
  // Example: "docs/" becomes "docs", then "/docs", "/docs.html", "/docs/index.html" and
  // "/index.html" are tried in order, so any unmatched path falls back to the index page.
  if (request.ends_with('/')) request.remove_suffix(1);
  std::string path = percent_decode(request);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto bytes = file(key);
    if (!bytes) continue;
    shell::Asset asset;
    asset.key = key;
    // The extension check uses the decoded request path, not the chosen key, so a page reached
    // through an added ".html" is typed by its signature.
    asset.mime_type = content_type(*bytes, path);
    if (key.ends_with(".html")) asset.csp = page_policy(key);
    asset.bytes = std::move(*bytes);
    return asset;
  }
  return std::nullopt;
}

std::shared_ptr<const AssetStore> embedded_asset_store() {
  return std::make_shared<const AssetStore>(embedded_frontend(), configured_csp());
}

shell::AssetResolver asset_resolver(std::shared_ptr<const AssetStore> store) {
  return [store = std::move(store)](std::string_view path) { return store->get(path); };
}

}  // namespace context
