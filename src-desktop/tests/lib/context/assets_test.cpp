// The asset store over the front end embedded from the export folder at build time, and over small
// stores made here for the cases the export does not have.

#include "lib/context/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace lib_context_assets_test {

namespace {

namespace fs = std::filesystem;

// The path comes from a compile definition, so these tests read the same export folder that was
// embedded at build time.
const fs::path export_dir = VANTREL_FRONTEND_DIR;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, not an
// error.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The embedded store is built once, on first use, as a function-local static and then shared by
// every test.
const context::AssetStore& embedded() {
  static const auto store = context::embedded_asset_store();
  return *store;
}

// A store of a few files, compressed here; `damaged` files hold bytes that are no Brotli stream.
class SmallStore {
 public:
  // One file of a SmallStore, given by its key and its uncompressed content.
  struct File {
    std::string key;
    std::string content;
    bool damaged = false;
  };

  // Files are sorted by key before the entries are built, which matches the sorted key order the
  // embedded store's files() shows in the export test.
  SmallStore(std::initializer_list<File> list) {
    std::vector<File> files(list);
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    for (auto& f : files) {
      // keys_ and blobs_ are std::list because each entry refers to the stored key and to
      // data.data(); list elements never move on emplace_back, whereas a growing vector would move
      // them away from those references.
      auto& key = keys_.emplace_back(std::move(f.key));
      auto& data = blobs_.emplace_back(f.damaged ? bytes_of("not a brotli stream") : compress(f.content));
      entries_.push_back({key, data.data(), data.size()});
    }
    // The store is built only after entries_ is complete, and it uses the build's configured CSP,
    // as the embedded store does.
    store_.emplace(context::EmbeddedFrontend{entries_, {}, {}}, context::configured_csp());
  }

  // Copying is deleted because the entries and the store refer into this object's own lists, so a
  // copy would still point at the original's storage.
  SmallStore(const SmallStore&) = delete;
  SmallStore& operator=(const SmallStore&) = delete;

  const context::AssetStore& operator*() const { return *store_; }
  const context::AssetStore* operator->() const { return &*store_; }

 private:
  // The buffer starts at the encoder's worst-case size plus some slack; size goes in as the
  // capacity and comes back as the compressed length, which the resize then keeps.
  static std::vector<std::uint8_t> compress(const std::string& in) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const std::uint8_t*>(in.data()), &size, out.data());
    out.resize(size);
    return out;
  }

  // Key storage with stable addresses for the entries to refer to.
  std::list<std::string> keys_;
  // Compressed bytes per file, also at stable addresses.
  std::list<std::vector<std::uint8_t>> blobs_;
  std::vector<context::EmbeddedFile> entries_;
  std::optional<context::AssetStore> store_;
};

TEST(AssetStore, RequestPathsFindTheirFiles) {
  struct Case {
    std::string_view request;
    std::string_view key;
    std::string_view mime;
  };
  // The rules these cases trace: an empty path or "//" gives the root index; a name without an
  // extension also tries ".html"; one trailing "/" is dropped first; anything still unmatched gets
  // "/index.html", not a not-found page.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"//", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/splash", "/splash.html", "text/html"},
      {"splash", "/splash.html", "text/html"},
      {"/splash.html", "/splash.html", "text/html"},
      {"/remote", "/remote.html", "text/html"},
      {"/remote/", "/remote.html", "text/html"},  // one trailing "/" goes first
      {"/404", "/404.html", "text/html"},
      {"/_not-found", "/_not-found.html", "text/html"},
      // Nothing matches, with or without ".html": the main page, not a not-found page.
      {"/settings", "/index.html", "text/html"},
      {"/settings.html", "/index.html", "text/html"},
      {"/missing.js", "/index.html", "text/html"},
      // A folder without an index page falls through to the root index.
      {"/_next/static/", "/index.html", "text/html"},
      {"/_next/static", "/index.html", "text/html"},
      {"/_next/static/chunks/app.js", "/_next/static/chunks/app.js", "text/javascript"},
      {"/_next/static/css/app.css", "/_next/static/css/app.css", "text/css"},
      {"/icon.png", "/icon.png", "image/png"},
      {"/_next/static/media/icon.png", "/_next/static/media/icon.png", "image/png"},
      {"/index.txt", "/index.txt", "text/plain"},
      {"/README.md", "/README.md", "application/octet-stream"},
      // Percent-decoding comes before the lookup.
      {"/%5Fnext/static/chunks/app%2Ejs", "/_next/static/chunks/app.js", "text/javascript"},
      {"/splash%2Ehtml", "/splash.html", "text/html"},
      {"/%73plash", "/splash.html", "text/html"},
      {"%2F", "/index.html", "text/html"},
  };
  // Each hit is compared byte for byte with the exported file, and only keys ending in ".html"
  // carry a CSP.
  for (const auto& c : cases) {
    const auto asset = embedded().get(c.request);
    ASSERT_TRUE(asset.has_value()) << c.request;
    EXPECT_EQ(asset->key, c.key) << c.request;
    EXPECT_EQ(asset->mime_type, c.mime) << c.request;
    EXPECT_EQ(asset->bytes, read_bytes(export_dir / c.key.substr(1))) << c.request;
    EXPECT_EQ(asset->csp.has_value(), c.key.ends_with(".html")) << c.request;
  }
}

TEST(AssetStore, HoldsEveryFileOfTheExportOnceWithIdenticalContentsShared) {
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(export_dir)) {
    if (!entry.is_regular_file()) continue;
    // Keys are "/" plus the forward-slash relative path, so export_dir/_next/static/css/app.css
    // becomes "/_next/static/css/app.css".
    const std::string key = "/" + entry.path().lexically_relative(export_dir).generic_string();
    on_disk.push_back(key);
    const auto stored = embedded().file(key);
    ASSERT_TRUE(stored.has_value()) << key;
    EXPECT_EQ(*stored, read_bytes(entry.path())) << key;
  }
  // Only on_disk is sorted before the comparison, so files() has to list its keys already in
  // sorted order.
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<std::string> keys;
  for (const auto& f : embedded().files()) keys.emplace_back(f.key);
  EXPECT_EQ(keys, on_disk);

  // Returns the entry's data pointer, so two equal results mean two keys share one stored blob
  // instead of holding two copies.
  const auto find = [](std::string_view key) {
    const auto files = embedded().files();
    return std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.key == key; })->data;
  };
  // Files with identical contents share storage, while files that differ keep their own.
  EXPECT_EQ(find("/icon.png"), find("/_next/static/media/icon.png"));
  EXPECT_EQ(find("/404.html"), find("/_not-found.html"));
  EXPECT_NE(find("/index.html"), find("/splash.html"));
  EXPECT_FALSE(embedded().file("/nope").has_value());
  EXPECT_FALSE(embedded().file("index.html").has_value());  // keys start with "/"
}

TEST(AssetStore, FolderIndexesAndDecodedNamesInAStoreOfOurOwn) {
  const SmallStore store({
      {"/index.html", "<!DOCTYPE html><p>root</p>"},
      {"/docs/index.html", "<!DOCTYPE html><p>docs</p>"},
      {"/a b.txt", "spaced"},
      {"/%zz", "a literal percent"},
      {"/\xEF\xBF\xBD", "replacement character"},
      {"/caf\xC3\xA9.txt", "accented"},
  });
  // "/docs//" loses one trailing "/", and "/docs/" plus "index.html" names nothing, so the request
  // falls through to the root index.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs//", "/index.html"},  // only one trailing "/" is removed: "/docs/" + ... finds nothing
      {"/a%20b.txt", "/a b.txt"},
      {"/%zz", "/%zz"},                    // not a valid escape: kept as written
      {"/%FF", "/\xEF\xBF\xBD"},           // invalid UTF-8 becomes U+FFFD
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
  };
  // The escapes are decoded before the lookup, and invalid UTF-8 is turned into U+FFFD, so a
  // stored key that is itself U+FFFD can be reached.
  for (const auto& [request, key] : cases) {
    const auto asset = store->get(request);
    ASSERT_TRUE(asset.has_value()) << request;
    EXPECT_EQ(asset->key, key) << request;
  }
}

TEST(AssetStore, AFileThatDoesNotDecompressCountsAsMissing) {
  const SmallStore store({
      {"/index.html", "<!DOCTYPE html><p>root</p>"},
      {"/splash.html", "", true},
      {"/app.js", "", true},
  });
  // A blob that cannot be decompressed makes file() give nothing, just like a key that does not
  // exist.
  EXPECT_FALSE(store->file("/splash.html").has_value());
  // The next rule serves instead, as for a file that is not there.
  EXPECT_EQ(store->get("/splash")->key, "/index.html");
  EXPECT_EQ(store->get("/app.js")->key, "/index.html");

  // When the index itself cannot be decompressed, the fallback has nothing to serve, so "/" and
  // unmatched paths fail while files that decode are still served.
  const SmallStore broken_index({{"/index.html", "", true}, {"/app.js", "x()"}});
  EXPECT_FALSE(broken_index->get("/").has_value());
  EXPECT_FALSE(broken_index->get("/other").has_value());
  EXPECT_EQ(broken_index->get("/app.js")->key, "/app.js");

  // With no index at all, "/" has nothing to fall back to.
  const SmallStore no_index({{"/app.js", "x()"}});
  EXPECT_FALSE(no_index->get("/").has_value());
}

TEST(ContentType, SignatureFirstThenExtension) {
  struct Case {
    std::string_view content;
    std::string_view path;
    std::string_view mime;
  };
  // The length is given explicitly because the signature holds NUL bytes, where a plain C-string
  // constructor would stop.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Content sniffing skips leading white space, matches tags without regard to case and needs a
  // space or ">" after the tag; only a full PNG signature counts, and the extension is taken from
  // the last path segment only.
  const Case cases[] = {
      {"<!DOCTYPE html><html>", "page", "text/html"},
      {"\n\t <html lang=en>", "x.js", "text/html"},  // white space, then a signature: HTML whatever the name
      {"<!-- comment --> text", "x.txt", "text/html"},
      {"<HEAD>", "x.css", "text/html"},
      {"<p>", "x.bin", "text/html"},
      {"<htmlx>", "x.bin", "application/octet-stream"},  // a signature needs a space or ">" after it
      {"<html", "x.bin", "application/octet-stream"},
      {png, "x.txt", "image/png"},
      {"\x89PNG", "x.png", "application/octet-stream"},  // a short signature is none, and ".png" is not listed
      {"body{}", "a/b.html", "text/html"},
      {"x()", "a/b.js", "text/javascript"},
      {"x()", "a/b.mjs", "text/javascript"},
      {"body{}", "b.css", "text/css"},
      {"{}", "b.json", "application/json"},
      {"text", "b.txt", "text/plain"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "b.svg", "image/svg+xml"},
      {"{}", "b.js.map", "application/octet-stream"},
      {"data", "b", "application/octet-stream"},
      {"data", "folder.js/file", "application/octet-stream"},  // the dot of a folder is no extension
      {"", "empty.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context::content_type(bytes_of(c.content), c.path), c.mime) << c.path << " " << c.content;
  }
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
  // Only "%" followed by two hex digits is decoded; the result is then checked as UTF-8, where a
  // cut sequence becomes one U+FFFD, each byte of an overlong pair becomes one U+FFFD, and "%00"
  // gives an ordinary NUL byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a%2Fb", "/a/b"},
      {"%41%62", "Ab"},
      {"%", "%"},
      {"%4", "%4"},
      {"%G0", "%G0"},
      {"100%25", "100%"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%E2%82", "\xEF\xBF\xBD"},  // a cut sequence is one replacement character
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a%00b", std::string_view("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(context::percent_decode(in), out) << in;
}

}  // namespace

}  // namespace lib_context_assets_test
