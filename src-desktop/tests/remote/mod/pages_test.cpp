// The remote interface's pages: which file a request path serves (and which it refuses before any
// look-up), the policy computed for the page actually served (checked in Chromium for the exported
// interface page), and the render route over a real render store.

#include "remote/mod/pages.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/html_render/store.hpp"
#include "base/html_scripts.hpp"
#include "forge/settings.hpp"
#include "os/process.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_agent.hpp"

namespace remote_mod_pages_test {
namespace {

namespace fs = std::filesystem;
using remote::Header;

// Computed here with OpenSSL's own Base64, apart from the code under test.
std::string hash_of(std::string_view text) {
  // The buffer is sized for the largest digest; `length` receives the size SHA-256 actually wrote,
  // 32 bytes.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 takes 4 characters per 3 bytes, rounded up, plus the terminator `EVP_EncodeBlock`
  // writes. For 32 bytes that is 44 characters, ending with one '=' pad.
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  // The digest is wrapped as a CSP hash source: quoted, with a `sha256-` prefix.
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(written)) + "'";
}

// These come from the default settings, and `policy_with` spells the same img-src hosts out
// literally, so the two must agree.
const std::vector<std::string> avatars = remote::avatar_origins(forge::Settings{});

// The policy with `script_sources` after 'self' in script-src and `socket_sources` in connect-src.
std::string policy_with(std::string_view script_sources, std::string_view socket_sources) {
  // Both lists are inserted as given. When a list is empty, its surrounding spaces stay, giving
  // "'self' ;".
  return "default-src 'self'; script-src 'self' " + std::string(script_sources) + "; connect-src 'self' " +
         std::string(socket_sources) +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https://www.gravatar.com "
         "https://avatars.githubusercontent.com https://github.com https://secure.gravatar.com https://gitlab.com; "
         "font-src 'self' data:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; "
         "frame-ancestors 'none'; form-action 'self'";
}

// An external script counts with the hash of the empty text. Each origin maps to its socket scheme
// (https to wss, http to ws), and the order is kept.
TEST(ContentSecurityPolicy, ListsEveryScriptThenTheSocketOriginsOfTheAllowedOrigins) {
  const std::string page =
      "<!DOCTYPE html><script>first()</script><script src=\"/_next/app.js\" async></script>"
      "<p>text</p><script>second()</script>";
  const std::vector<std::string> origins = {"https://remote.example", "http://192.168.1.20:7788"};
  EXPECT_EQ(remote::content_security_policy(page, origins, avatars),
            policy_with(hash_of("first()") + " " + hash_of("") + " " + hash_of("second()"),
                        "wss://remote.example ws://192.168.1.20:7788"));
}

TEST(ContentSecurityPolicy, EmptyListsKeepTheirSpace) {
  // With no scripts and no origins, the policy still keeps both spaces after `'self'`.
  EXPECT_EQ(remote::content_security_policy("<p>no script</p>", {}, avatars), policy_with("", ""));
}

TEST(ContentSecurityPolicy, TheAvatarOriginsFollowTheSettingsRead) {
  // `avatar_web_host` sets the first avatar origin and `gitlab_host` the last; the three between
  // are fixed.
  forge::Settings renamed;
  renamed.avatar_web_host = "pictures.example";
  renamed.gitlab_host = "gitlab.internal";
  const auto origins = remote::avatar_origins(renamed);
  const std::vector<std::string> expected = {"https://pictures.example", "https://avatars.githubusercontent.com",
                                             "https://github.com", "https://secure.gravatar.com",
                                             "https://gitlab.internal"};
  EXPECT_EQ(origins, expected);
  // The avatar origins follow `data:` in img-src.
  EXPECT_NE(remote::content_security_policy("", {}, origins).find("data: https://pictures.example https://"),
            std::string::npos);
}

// Which texts a page's script-src hashes, in order: scripts found as a browser finds them.
struct HashCase {
  const char* name;
  // `page` is the HTML given to the policy builder; `hashed_texts` lists the script texts whose
  // hashes script-src must list, in order.
  std::string page;
  std::vector<std::string> hashed_texts;
};

class ScriptHashes : public testing::TestWithParam<HashCase> {};

TEST_P(ScriptHashes, HashTheTextsTheBrowserRuns) {
  std::string sources;
  // The hashes are joined by single spaces in the listed order; an empty list gives an empty
  // source list.
  for (const auto& text : GetParam().hashed_texts) sources += (sources.empty() ? "" : " ") + hash_of(text);
  EXPECT_EQ(remote::content_security_policy(GetParam().page, {}, avatars), policy_with(sources, ""));
}

// Tags match in any case; a '>' inside a quoted attribute does not end the tag; repeats stay; a
// `src` script hashes as empty text, whatever its body; commented-out scripts are skipped; CR LF
// and a lone CR become LF; an invalid byte becomes the U+FFFD replacement encoding. Each case's
// `name` becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Pages, ScriptHashes,
    testing::Values(
        HashCase{"upper_case_tags", "<SCRIPT>a()</SCRIPT><Script>b()</sCRIPT>", {"a()", "b()"}},
        HashCase{"gt_inside_an_attribute", "<script data-note=\"theme > system\">a()</script>", {"a()"}},
        HashCase{"repeats_kept", "<script>a()</script><script>a()</script>", {"a()", "a()"}},
        HashCase{"empty_script", "<script></script>", {""}},
        HashCase{"a_loaded_script_counts_with_the_empty_text", "<script src=x.js>ignored()</script>", {""}},
        HashCase{"commented_out_script_is_none", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
        HashCase{"line_breaks_normalised", "<script>a();\r\nb();\r</script>", {"a();\nb();\n"}},
        HashCase{"invalid_utf8_replaced_before_hashing", "<script>t(\"\xff\")</script>", {"t(\"\xEF\xBF\xBD\")"}},
        HashCase{"no_script", "<p>x</p>", {}}),
    [](const testing::TestParamInfo<HashCase>& info) { return std::string(info.param.name); });

// An asset facility over files in memory, with the facility's fallbacks: the key, the key with
// ".html", the key with "/index.html", then "index.html" (one trailing "/" removed first).
class Facility {
 public:
  // The map goes from key to a pair: the type, then the bytes.
  explicit Facility(std::map<std::string, std::pair<std::string, std::string>> files) : files_(std::move(files)) {}

  shell::AssetResolver resolver() {
    // The resolver captures `this`, so the facility must outlive every `Pages` that holds it.
    return [this](std::string_view asked) -> std::optional<shell::Asset> {
      // The lock guards `asked_`, which both the resolver and `asked()` change.
      std::lock_guard lock(mutex_);
      asked_.emplace_back(asked);
      std::string key(asked);
      // Only one trailing slash is dropped. For example, "guide/" becomes "guide"; "guide" and
      // "guide.html" miss, and "guide/index.html" is found.
      if (key.ends_with('/')) key.pop_back();
      // The last candidate, "index.html", catches any key that is otherwise unmatched, so only a
      // facility without that file answers nothing.
      for (const auto& candidate : {key, key + ".html", key + "/index.html", std::string("index.html")}) {
        const auto found = files_.find(candidate);
        if (found == files_.end()) continue;
        const auto& [type, bytes] = found->second;
        // `csp` is given a marker value: the expected headers are computed apart from it, so a
        // match shows it is never forwarded.
        return shell::Asset{.key = "/" + candidate,
                            .bytes = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                            .mime_type = type,
                            .csp = "the facility's own policy, never sent"};
      }
      return std::nullopt;
    };
  }

  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    // `std::exchange` returns the keys asked so far and clears them, so each check sees only the
    // look-ups since the last one.
    return std::exchange(asked_, {});
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Each page has a different script (the docs page in upper-case tags, the guide page an external
// one), so each page gets a distinct policy.
const std::string remote_page = "<html><script>remote()</script></html>";
const std::string index_page = "<html><script>index()</script></html>";
const std::string docs_page = "<html><SCRIPT>docs()</SCRIPT></html>";
const std::string guide_page = "<html><script src=/g.js></script></html>";

class Assets : public testing::Test {
 protected:
  // The type of "odd.bin" carries CR LF and a second header line.
  Facility facility_{{
      {"remote.html", {"text/html", remote_page}},
      {"index.html", {"text/html", index_page}},
      {"docs.html", {"text/html", docs_page}},
      {"guide/index.html", {"text/html; charset=utf-8", guide_page}},
      {"_next/app.js", {"text/javascript", "app()"}},
      {"odd.bin", {"application/x-odd\r\nSet-Cookie: a=b", "odd"}},
  }};
  // `origins` feeds connect-src, as socket origins, in each served page's policy.
  remote::Pages pages_{.assets = facility_.resolver(),
                       .origins = {"https://remote.example", "http://10.0.0.5:7788"},
                       .avatar_origins = avatars,
                       .render_pages = {}};

  // These are the headers expected for an HTML page: its type, then the policy computed from those
  // bytes.
  std::vector<Header> page_headers(std::string_view type, std::string_view page) const {
    return {{"Content-Type", std::string(type)},
            {"Content-Security-Policy", remote::content_security_policy(page, pages_.origins, avatars)}};
  }
};

TEST_F(Assets, TheRootRedirectsToTheInterface) {
  // The root, the root with a query, and an empty target each redirect with a 307 and an empty
  // body, and none of them asks the facility.
  for (const char* target : {"/", "/?next=1", ""}) {
    const auto reply = remote::assets(pages_, target);
    EXPECT_EQ(reply.status, 307u) << target;
    EXPECT_EQ(reply.headers, (std::vector<Header>{{"Location", "/remote/"}})) << target;
    EXPECT_EQ(reply.body, "") << target;
  }
  EXPECT_EQ(facility_.asked(), std::vector<std::string>{});
}

TEST_F(Assets, RefusedPathsAnswer404BeforeAnyLookUp) {
  // Refused are targets under "/api/", percent escapes, backslashes and "." or ".." segments,
  // including one behind a query. All are refused without a look-up.
  for (const char* target : {"/api/anything", "/api/", "/api/render", "/api/session/", "/remote%2ehtml",
                             "/a%2F..%2Fremote.html", "/remote\\x", "/./remote.html", "/x/../remote.html", "/..",
                             "/x/.", "/_next/../../etc/passwd", "/remote/.?q=1"}) {
    EXPECT_EQ(remote::assets(pages_, target), remote::bare(404)) << target;
  }
  EXPECT_EQ(facility_.asked(), std::vector<std::string>{});
}

TEST_F(Assets, EachPathServesThePageFoundWithThatPagesPolicy) {
  struct Case {
    const char* target;
    const char* key;  // the key asked of the facility
    std::string type;
    std::string page;  // the bytes served
  };
  // The query is dropped before the "/api/" check, every leading slash is removed, and "/remote"
  // in any form maps to "remote.html". A bare "/api" and a "..." segment are ordinary names.
  const Case cases[] = {
      {"/remote", "remote.html", "text/html", remote_page},
      {"/remote/", "remote.html", "text/html", remote_page},
      {"/remote?x=/api/", "remote.html", "text/html", remote_page},
      {"/remote.html", "remote.html", "text/html", remote_page},
      {"/docs", "docs", "text/html", docs_page},                                   // key + ".html"
      {"/guide", "guide", "text/html; charset=utf-8", guide_page},                 // key + "/index.html"
      {"/guide/", "guide/", "text/html; charset=utf-8", guide_page},
      {"/missing/page", "missing/page", "text/html", index_page},                  // "index.html"
      {"/api", "api", "text/html", index_page},                                    // not under "/api/"
      {"/.../x", ".../x", "text/html", index_page},                                // three dots are a name
      {"//remote.html", "remote.html", "text/html", remote_page},                  // every leading slash
  };
  for (const Case& c : cases) {
    const auto reply = remote::assets(pages_, c.target);
    EXPECT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.body, c.page) << c.target;
    EXPECT_EQ(reply.headers, page_headers(c.type, c.page)) << c.target;
    // Each request makes exactly one look-up, with the key shown in the case.
    EXPECT_EQ(facility_.asked(), std::vector<std::string>{c.key}) << c.target;
  }
}

TEST_F(Assets, OtherFilesGetTheirTypeAndNoPolicy) {
  // The query is dropped, and a non-HTML file gets only its Content-Type, with no policy.
  const auto script = remote::assets(pages_, "/_next/app.js?v=3");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.body, "app()");
  EXPECT_EQ(script.headers, (std::vector<Header>{{"Content-Type", "text/javascript"}}));

  // A type that could not be sent as a header is left out rather than split into two headers.
  const auto odd = remote::assets(pages_, "/odd.bin");
  EXPECT_EQ(odd.status, 200u);
  EXPECT_EQ(odd.body, "odd");
  // The CR LF in the type drops the Content-Type header entirely, so no header comes from the text
  // after the line break.
  EXPECT_EQ(odd.headers, std::vector<Header>{});
}

TEST(AssetsWithoutFiles, NothingFoundIs404) {
  Facility empty({});
  const remote::Pages pages{.assets = empty.resolver(), .origins = {}, .avatar_origins = {}, .render_pages = {}};
  for (const char* target : {"/remote/", "/x.js", "/nothing/here"}) {
    EXPECT_EQ(remote::assets(pages, target), remote::bare(404)) << target;
  }
  // Each of the three targets is looked up once and found nowhere, so each answers 404.
  EXPECT_EQ(empty.asked().size(), 3u);
}

std::string read_file(const fs::path& path) {
  // If the file cannot be opened, the iterators start at end and the result is empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What Chromium refused while loading `page` under `policy`, the export's other files beside it.
boost::json::object browser_refusals(const fs::path& folder, const std::string& page, const std::string& policy) {
  // The check script and its packages sit in a "remote" folder beside the parent of the fake
  // agent's folder. When the packages are absent, the test fails rather than skipping.
  const fs::path peers = fake_agent::dir().parent_path() / "remote";
  if (!fs::exists(peers / "node_modules" / "playwright-core")) {
    ADD_FAILURE() << "the remote peers' packages are missing: run scripts/install-deps";
    return {};
  }
  // The page and the policy go to files, and their paths are handed to the node script along with
  // the frontend folder.
  std::ofstream(folder / "page.html", std::ios::binary) << page;
  std::ofstream(folder / "policy.txt", std::ios::binary) << policy;
  os::Command command("node");
  command.arg((peers / "csp_check.mjs").string()).arg(VANTREL_FRONTEND_DIR);
  command.arg((folder / "page.html").string()).arg((folder / "policy.txt").string());
  // This waits up to 120 s. A run that fails or exits unsuccessfully records a failure and yields
  // an empty object.
  auto ran = os::run_blocking(std::move(command), {.timeout = std::chrono::seconds(120)});
  if (!ran || !ran->status.success()) {
    ADD_FAILURE() << "the browser check did not run: " << (ran ? ran->err : ran.error().message());
    return {};
  }
  // The script's standard output is read as a JSON object with `violations` and `errors`.
  return boost::json::parse(ran->out).as_object();
}

// The exported interface page, served as the remote server serves it, runs every one of its
// scripts in a real browser: no refusal. Without its hashes the same page is refused, so the check
// does see refusals.
TEST(InterfacePage, ChromiumRunsEveryScriptOfTheExportedPageUnderItsPolicy) {
  const std::string page = read_file(fs::path(VANTREL_FRONTEND_DIR) / "remote.html");
  // Without inline scripts the check would prove nothing, so their absence stops the test.
  ASSERT_FALSE(base::inline_scripts(page).empty()) << "the exported page has no inline script to check";
  Facility facility({{"remote.html", {"text/html", page}}});
  const remote::Pages pages{.assets = facility.resolver(),
                            .origins = {"http://127.0.0.1:7788"},
                            .avatar_origins = avatars,
                            .render_pages = {}};
  // The page is fetched through "/remote/", as a browser asks for it, so the policy is the one the
  // server sends.
  const auto reply = remote::assets(pages, "/remote/");
  ASSERT_EQ(reply.status, 200u);
  const std::string* policy = reply.header("Content-Security-Policy");
  ASSERT_NE(policy, nullptr);
  os_test::TempDir dir;

  // Under the served policy, the page must show no violation and no error that mentions the
  // Content Security Policy.
  const auto served = browser_refusals(dir.path(), reply.body, *policy);
  EXPECT_EQ(served.at("violations"), boost::json::array()) << boost::json::serialize(served);
  for (const auto& error : served.at("errors").as_array()) {
    EXPECT_EQ(error.as_string().find("Content Security Policy"), boost::json::string::npos) << error;
  }

  std::string without_hashes = *policy;
  // This cuts everything between "script-src 'self' " and the next ';', which leaves the hashes
  // out; that page must then produce violations.
  const auto start = without_hashes.find("script-src 'self' ") + std::string_view("script-src 'self' ").size();
  without_hashes.erase(start, without_hashes.find(';', start) - start);
  const auto refused = browser_refusals(dir.path(), reply.body, without_hashes);
  EXPECT_FALSE(refused.at("violations").as_array().empty()) << boost::json::serialize(refused);
}

// The render route over the real page store: pages written by the store, found through the same
// look-up the application builds (open threads only).
class Render : public testing::Test {
 protected:
  void SetUp() override {
    // The same page is written for "thread-1" and for "closed", so only the open-thread check
    // decides which one is served.
    const fs::path folder = agent::html_render::render_dir(agent_, "thread-1");
    ASSERT_TRUE(agent::html_render::write_page(folder, folder / (page_id + ".html"), page));
    const fs::path closed = agent::html_render::render_dir(agent_, "closed");
    ASSERT_TRUE(agent::html_render::write_page(closed, closed / (page_id + ".html"), page));
  }

  window::render::PageLookup lookup() {
    // Each path asked is recorded before the look-up runs. The look-up counts only "thread-1" as
    // open.
    return [this](std::string path) {
      {
        // The lock is released before the store look-up starts.
        std::lock_guard lock(mutex_);
        asked_.push_back(path);
      }
      window::render::ThreadCheck open = [](std::string thread) -> boost::asio::awaitable<bool> {
        co_return thread == "thread-1";
      };
      return window::render::html_render_page(runtime_, agent_, std::move(open), std::move(path));
    };
  }

  remote::Reply get(bool signed_in, std::string target, window::render::PageLookup pages) {
    // `block_on` runs the render coroutine to completion on the test's runtime.
    return runtime_.block_on(remote::render(std::move(pages), signed_in, std::move(target)));
  }
  remote::Reply get(bool signed_in, std::string target) { return get(signed_in, std::move(target), lookup()); }

  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }

  const std::string page_id = "00112233445566778899aabbccddeeff";
  const std::string page = "<h1>Report</h1><script>draw()</script>";
  // `dir_` is declared before `agent_`, whose initializer reads it, so this order must stay.
  runtime::Runtime runtime_{{.async_threads = 2, .blocking_threads = 2, .on_task_fault = {}}};
  os_test::TempDir dir_;
  const fs::path agent_ = dir_ / "agent";
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

TEST_F(Render, WithoutASessionIs401AndLooksNothingUp) {
  // Without a session, the route answers 401 before any look-up.
  EXPECT_EQ(get(false, "/api/render/thread-1/" + page_id + ".html"), remote::bare(401));
  EXPECT_EQ(asked(), std::vector<std::string>{});
}

TEST_F(Render, AFoundPageIsServedSandboxedAndFramableOnlyByTheInterface) {
  // The page is served sandboxed: `frame-ancestors 'self'` and `SAMEORIGIN` let only same-origin
  // pages frame it.
  const auto reply = get(true, "/api/render/thread-1/" + page_id + ".html");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, page);
  const std::vector<Header> expected = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy",
       "sandbox allow-scripts allow-forms; default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https: "
       "http: data: blob:; style-src 'unsafe-inline' https: http: data:; img-src https: http: data: blob:; "
       "font-src https: http: data:; media-src https: http: data: blob:; connect-src https: http: wss: ws: data: "
       "blob:; worker-src blob: data:; frame-src 'none'; form-action 'none'; base-uri 'none'; "
       "frame-ancestors 'self'"},
      {"X-Frame-Options", "SAMEORIGIN"},
  };
  EXPECT_EQ(reply.headers, expected);
}

TEST_F(Render, ThePathAfterEveryLeadingRoutePrefixIsLookedUpAsItStands) {
  const std::string rest = "/thread-1/" + page_id + ".html";
  // Every leading "/api/render" prefix is stripped, even a repeated one, and the query is dropped.
  // In each form the look-up receives the same rest.
  for (const std::string& target : {"/api/render" + rest, "/api/render/api/render" + rest,
                                    "/api/render" + rest + "?v=1&x=/api/render"}) {
    EXPECT_EQ(get(true, target).status, 200u) << target;
    EXPECT_EQ(asked(), std::vector<std::string>{rest}) << target;
  }
  // Percent escapes reach the look-up undecoded, and the page is still found.
  EXPECT_EQ(get(true, "/api/render/th%72ead-1/" + page_id + ".html").status, 200u);
  EXPECT_EQ(asked(), std::vector<std::string>{"/th%72ead-1/" + page_id + ".html"});
}

TEST_F(Render, NoPageIs404) {
  // These are a missing page, a closed thread, a wrong extension, an escaped traversal, a path
  // with no page, and the bare prefix.
  const std::string targets[] = {
      "/api/render/thread-1/ffeeddccbbaa99887766554433221100.html",  // no such page
      "/api/render/closed/" + page_id + ".html",                     // a thread not shown
      "/api/render/thread-1/" + page_id + ".htm",
      "/api/render/..%2Fclosed/" + page_id + ".html",
      "/api/render/thread-1",
      "/api/render",
  };
  for (const auto& target : targets) EXPECT_EQ(get(true, target), remote::bare(404)) << target;
}

TEST_F(Render, ALookUpThatFailsOrIsMissingIs404) {
  // A look-up that throws answers 404, and so does an empty `PageLookup`. The `co_return` makes
  // the lambda a coroutine.
  window::render::PageLookup failing = [](std::string) -> boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
    throw std::runtime_error("store unreadable");
    co_return std::nullopt;
  };
  EXPECT_EQ(get(true, "/api/render/thread-1/" + page_id + ".html", failing), remote::bare(404));
  EXPECT_EQ(get(true, "/api/render/thread-1/" + page_id + ".html", window::render::PageLookup{}), remote::bare(404));
}

}  // namespace
}  // namespace remote_mod_pages_test
