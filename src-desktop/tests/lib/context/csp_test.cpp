// The policy of the app pages, checked against hashes computed here from the export's files with a
// scan of its own (a regular expression), not the generator's.

#include "lib/context/csp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/context/assets.hpp"
#include "support/patterns.hpp"

namespace lib_context_csp_test {

namespace {

namespace fs = std::filesystem;

// The front end's export folder, fixed at build time; the tests read its HTML pages and script
// files straight from disk.
const fs::path export_dir = VANTREL_FRONTEND_DIR;

// Binary mode, so the bytes hashed are exactly those on disk with no newline translation. A file
// that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 32-byte digest encodes to 44 base64 characters ending in one '='. With the 8-character
// "'sha256-" prefix and the closing quote, every source is 53 characters long, which is what the
// length check in the page test expects. EVP_EncodeBlock also writes a terminating NUL, so the
// 64-byte buffer leaves room to spare.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The fixture's inline scripts: comments removed, then every <script ...>…</script> whose tag has
// no src attribute and whose text is not empty.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  using test_support::Case;
  // Comments go first, so a script tag inside an HTML comment is never counted. The lazy match
  // ends each comment at its first "-->".
  const std::string text = test_support::replace_all(html, "<!--[\\s\\S]*?-->", "");
  // Attribute values in quotes may hold ">".
  const auto scripts = test_support::all_matches(
      text, "<script((?:[^>\"']|\"[^\"]*\"|'[^']*')*)>([\\s\\S]*?)</script>", Case::ignored);
  // Group 1 holds the tag's attributes and group 2 holds the body, which ends at the first closing
  // tag. The order of the returned hashes follows the document, and the store's page hashes are
  // compared in that order.
  std::vector<std::string> hashes;
  for (const auto& script : scripts) {
    // The leading \s keeps an attribute such as data-src from counting as src. Empty bodies give
    // no hash, because they run no code.
    if (test_support::contains_match(script[1], "\\ssrc\\s*=", Case::ignored) || script[2].empty()) continue;
    // The hash covers the exact text between the tags, surrounding whitespace included.
    hashes.push_back(sha256_source(script[2]));
  }
  return hashes;
}

// Directive name -> sources, from the header text.
std::map<std::string, std::vector<std::string>> parse(const std::string& policy) {
  // Directives are split on "; " exactly, so a policy joined by a bare ";" would parse as one
  // directive. An empty policy gives a single directive with an empty name and no sources.
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    const auto end = policy.find("; ", start);
    std::istringstream directive(policy.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string name, source;
    directive >> name;
    // A repeated directive name fails the test instead of being merged, and its sources are then
    // appended to the first entry's list.
    EXPECT_FALSE(out.contains(name)) << name;
    auto& sources = out[name];
    while (directive >> source) sources.push_back(source);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// The store is built once, on first use, and is shared by every test in this file.
const context::AssetStore& store() {
  static const auto s = context::embedded_asset_store();
  return *s;
}

// Both value() calls throw, failing the test, if the store has no entry for the request or the
// entry carries no policy.
std::string policy_of(std::string_view request) { return store().get(request).value().csp.value(); }

// Each of these is checked against its file in the export folder; the leading "/" is removed
// before joining the path.
const std::vector<std::string> pages = {"/index.html", "/splash.html", "/remote.html", "/404.html", "/_not-found.html"};

// The comparison is between maps, so directive order is not checked here, but the order of sources
// within each directive is.
TEST(PagePolicy, ConfiguredDirectivesAreTheElevenOfTheApplication) {
  const auto policy = parse(context::csp_text(context::configured_csp()));
  const std::map<std::string, std::vector<std::string>> expected = {
      {"default-src", {"'self'", "app:", "asset:"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src",
       {"'self'", "asset:", "data:", "https://github.com", "https://gitlab.com", "https://www.gravatar.com",
        "https://secure.gravatar.com", "https://avatars.githubusercontent.com"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost"}},
      {"frame-src", {"vantrel-render:"}},
      {"frame-ancestors", {"'none'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
  };
  EXPECT_EQ(policy, expected);
}

TEST(PagePolicy, EveryPageListsEveryScriptFileAndItsOwnInlineScripts) {
  std::set<std::string> global;
  // Every .js file at any depth counts, and identical files collapse to one hash in the set.
  for (const auto& entry : fs::recursive_directory_iterator(export_dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".js") global.insert(sha256_source(read_text(entry)));
  }
  // At least two are required, so an empty or missing export cannot pass the comparisons below by
  // accident.
  ASSERT_GE(global.size(), 2u);
  const std::set<std::string> embedded_global(store().global_hashes().begin(), store().global_hashes().end());
  EXPECT_EQ(embedded_global, global);

  const auto configured = parse(context::csp_text(context::configured_csp()));
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    const auto own = inline_script_hashes(read_text(export_dir / page.substr(1)));
    // Each exported page is expected to carry exactly four non-empty inline scripts.
    EXPECT_EQ(own.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(store().page_hashes(page).begin(), store().page_hashes(page).end()), own);

    const auto policy = parse(policy_of(page));
    EXPECT_EQ(policy.size(), 11u);
    // The expected script-src is 'self' plus every global hash plus this page's own hashes,
    // compared as a set so duplicates and order don't matter. The front check below pins 'self' in
    // first place.
    std::set<std::string> expected_script = global;
    expected_script.insert(own.begin(), own.end());
    expected_script.insert("'self'");
    const auto& script_src = policy.at("script-src");
    EXPECT_EQ(std::set<std::string>(script_src.begin(), script_src.end()), expected_script);
    EXPECT_EQ(script_src.front(), "'self'");
    for (const auto& source : script_src) {
      if (source != "'self'") {
        EXPECT_EQ(source.size(), 53u) << source;
      }
    }
    // Everything but script-src stays as configured; there are no style hashes.
    for (const auto& [name, sources] : configured) {
      if (name != "script-src") {
        EXPECT_EQ(policy.at(name), sources) << name;
      }
    }
  }
}

// The sets come from std::set, so they are sorted, which set_difference requires.
TEST(PagePolicy, PagesDifferOnlyInTheirOwnScript) {
  const auto script_src = [](std::string_view page) {
    const auto s = parse(policy_of(page)).at("script-src");
    return std::set<std::string>(s.begin(), s.end());
  };
  const auto index = script_src("/index.html");
  const auto splash = script_src("/splash.html");
  std::vector<std::string> only_index, only_splash;
  std::set_difference(index.begin(), index.end(), splash.begin(), splash.end(), std::back_inserter(only_index));
  std::set_difference(splash.begin(), splash.end(), index.begin(), index.end(), std::back_inserter(only_splash));
  // Exactly one hash on each side differs, so everything else in index's and splash's script-src
  // is shared.
  EXPECT_EQ(only_index.size(), 1u);
  EXPECT_EQ(only_splash.size(), 1u);

  EXPECT_EQ(policy_of("/404.html"), policy_of("/_not-found.html"));
  // The policy depends on the page that serves, not on the request's spelling.
  EXPECT_EQ(policy_of("/splash"), policy_of("/splash.html"));
  EXPECT_EQ(policy_of("/"), policy_of("/index.html"));
  // An unknown route gets the index page's policy.
  EXPECT_EQ(policy_of("/unknown/route"), policy_of("/index.html"));
}

TEST(PagePolicy, HashesAreAddedOnceInOrder) {
  // 'sha256-B' appears in both lists and 'self' already opens the configured directive, so each
  // appears once. Global hashes come before own hashes.
  const std::string_view global[] = {"'sha256-A'", "'sha256-B'"};
  const std::string_view own[] = {"'sha256-B'", "'sha256-C'", "'self'"};
  context::CspDirectives without_script = {{"default-src", {"'self'"}}};
  const auto text = context::csp_text(context::page_csp(context::configured_csp(), global, own));
  // The surrounding "; " show that script-src sits between other directives, keeping its
  // configured place.
  EXPECT_NE(text.find("; script-src 'self' 'sha256-A' 'sha256-B' 'sha256-C'; "), std::string::npos) << text;
  // Without a script-src, one is appended at the end holding only the hashes, with no 'self'.
  EXPECT_EQ(context::csp_text(context::page_csp(without_script, global, {})),
            "default-src 'self'; script-src 'sha256-A' 'sha256-B'");
  // A directive with no sources prints as its bare name, and directives keep the order they were
  // given in.
  EXPECT_EQ(context::csp_text({{"sandbox", {}}, {"default-src", {"'none'"}}}), "sandbox; default-src 'none'");
}

}  // namespace

}  // namespace lib_context_csp_test
