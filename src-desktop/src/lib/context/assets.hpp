#pragma once

// The asset store: the embedded front end as the window shell serves it to the app pages (and the
// remote server to its browser interface). Every lookup decompresses the stored file anew; pages get
// their content-security policy, made of the configured directives and the script hashes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/csp.hpp"
#include "lib/context/embedded.hpp"
#include "shell/assets.hpp"

namespace context {

// The content type of a served file: by signature first (HTML pages, PNG pictures), otherwise by
// the extension of `path`: ".html" "text/html", ".js" and ".mjs" "text/javascript", ".css"
// "text/css", ".json" "application/json", ".txt" "text/plain", ".svg" "image/svg+xml"; anything
// else "application/octet-stream".
std::string content_type(std::span<const std::uint8_t> bytes, std::string_view path);

// Percent-decodes `path` ("%" followed by two hex digits; any other "%" stays as it is), then
// replaces invalid UTF-8 with U+FFFD.
std::string percent_decode(std::string_view path);

class AssetStore {
 public:
  // `files` and `pages` of `data` must be sorted by key, byte-wise (as the generator writes them).
  // The tables are borrowed: they must outlive the store (the embedded ones live for the process).
  AssetStore(const EmbeddedFrontend& data, CspDirectives configured);

  // The file served for a request path: one trailing "/" removed, percent-decoded, then the first
  // of "/<path>", "/<path>.html", "/<path>/index.html", "/index.html" that is present and
  // decompresses ("" and "/" serve "/index.html"). Pages (keys ending in ".html") carry their policy.
  // Nothing when none of them serves.
  std::optional<shell::Asset> get(std::string_view path) const;

  // The decompressed content of the file stored under exactly `key`; nothing when there is no such
  // file or it does not decompress.
  std::optional<std::vector<std::uint8_t>> file(std::string_view key) const;

  // The policy text of the page with this key: the configured directives with every global script
  // hash and the page's own inline-script hashes in "script-src".
  std::string page_policy(std::string_view key) const;

  std::span<const std::string_view> global_hashes() const { return data_.global_hashes; }
  // The page's inline-script hashes; empty for a key that is not a page.
  std::span<const std::string_view> page_hashes(std::string_view key) const;
  std::span<const EmbeddedFile> files() const { return data_.files; }

 private:
  const EmbeddedFile* find(std::string_view key) const;

  EmbeddedFrontend data_;
  CspDirectives configured_;
};

// The store over the front end embedded in this executable, with the configured policy.
std::shared_ptr<const AssetStore> embedded_asset_store();

// The shell's resolver over a shared store.
shell::AssetResolver asset_resolver(std::shared_ptr<const AssetStore> store);

}  // namespace context
