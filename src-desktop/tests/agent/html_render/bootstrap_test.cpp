// The theme that pages receive and where the bootstrap goes into a page.

#include "agent/html_render/bootstrap.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include <string>

#include "agent/html_render/theme.hpp"
#include "os/process.hpp"

namespace agent_html_render_bootstrap_test {
namespace {

using namespace agent::html_render;

// Undoes percent-encoding: each "%XY" becomes the byte with hex value XY, and every other
// character is copied. A '%' with fewer than two characters after it is copied as is. For example,
// "a%41" decodes to "aA", while a trailing "%4" stays "%4".
std::string uri_component_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The dark and light palettes must list the same 41 variable names at the same positions, so
// either one can replace the other by index.
TEST(Theme, BothPalettesHoldTheSameVariablesInTheSameOrder) {
  const auto& dark = theme_variables(true);
  const auto& light = theme_variables(false);
  ASSERT_EQ(dark.size(), 41u);
  ASSERT_EQ(light.size(), 41u);
  for (std::size_t i = 0; i < dark.size(); ++i) EXPECT_EQ(dark[i].first, light[i].first) << i;
  // Pins the base style sheet at 302 characters, so any edit to base_css must update this number.
  EXPECT_EQ(base_css.size(), 302u);
}

TEST(Theme, TheStyleSheetFollowsTheSystemUntilAThemeIsApplied) {
  const std::string dark = root_rule(true);
  EXPECT_TRUE(dark.starts_with(":root{color-scheme:dark;--background:#131316;--foreground:#dcdbe1;")) << dark;
  EXPECT_TRUE(dark.ends_with(R"(--radius:8px;--font-sans:-apple-system, BlinkMacSystemFont, "SF Pro Text", )"
                             R"("SF Pro Display", "Helvetica Neue", Helvetica, Arial, sans-serif;)"
                             R"(--font-mono:"SF Mono", SFMono-Regular, Menlo, monospace;})"))
      << dark;
  EXPECT_TRUE(root_rule(false).starts_with(":root{color-scheme:light;--background:#ffffff;"));
  // The full sheet is the dark rule, then the light rule inside a prefers-color-scheme: light
  // media query, then the base CSS. The page therefore follows the system until the script writes
  // an explicit rule.
  EXPECT_EQ(theme_style(), dark + "@media (prefers-color-scheme: light){" + root_rule(false) + "}" + std::string(base_css));
}

TEST(Theme, TheFragmentCarriesThePaletteAsSortedPercentEncodedJson) {
  const std::string fragment = theme_fragment(true);
  EXPECT_TRUE(fragment.starts_with("#vantrel-theme=%7B%22appearance%22%3A%22dark%22%2C%22variables%22%3A%7B%22--accent%22"
                                   "%3A%22%239d8cff%22%2C%22--accent-foreground%22"))
      << fragment;
  // The quotes of the font stacks are escaped in the JSON, then encoded.
  EXPECT_NE(fragment.find("%5C%22SF%20Mono%5C%22"), std::string::npos);
  // Only what URI-component decoding leaves alone stays unencoded.
  for (char c : fragment.substr(1)) {
    // These are the characters that URI-component decoding leaves as they are. '%' comes from the
    // escapes, and '=' separates the name from the value. Anything else here would be altered when
    // the page decodes the fragment.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.!~*'()%=").find(c) != std::string_view::npos)
        << c;
  }
  for (const bool dark : {true, false}) {
    const std::string text = theme_fragment(dark);
    // Drops the "#vantrel-theme=" prefix, then decodes and parses the rest as JSON for both
    // appearances.
    const auto json = boost::json::parse(uri_component_decode(text.substr(std::string("#vantrel-theme=").size())));
    EXPECT_EQ(json.at("appearance").as_string(), dark ? "dark" : "light");
    const auto& variables = json.at("variables").as_object();
    ASSERT_EQ(variables.size(), 41u);
    std::string previous;
    for (const auto& [name, value] : variables) {
      // Starting from the empty string, each key must compare strictly greater than the one
      // before. This proves the keys are sorted and contain no duplicates.
      EXPECT_LT(previous, std::string(name));
      previous = name;
    }
    for (const auto& [name, value] : theme_variables(dark)) EXPECT_EQ(variables.at(name).as_string(), value) << name;
  }
}

// Only lower-case "<meta" followed by white space counts. "<metadata", "<meta/>" and "<META" are
// skipped. Each result is the attribute text after the tag name up to '>', or up to the end when
// the tag is unterminated, as with the last one.
TEST(MetaTags, YieldsTheAttributeTextOfRealMetaTagsOnly) {
  const std::string page =
      "<meta charset=\"utf-8\"><metadata x><meta/><meta\tname=viewport><META name=x>"
      "<meta name=\"last\"";
  const std::vector<std::string_view> expected = {" charset=\"utf-8\"", "\tname=viewport", " name=\"last\""};
  EXPECT_EQ(meta_tags(page), expected);
}

// open_tag_end gives the index just past the '>' of the first real open tag with that name, or
// nullopt. For example, "<header><head lang=en>" skips the 8-character "<header>" and ends the
// 14-character head tag at 22. A self-closed "<head/>" is skipped too, so "<head/><head>" gives
// 13.
TEST(OpenTagEnd, FindsTheTagNotItsLookAlikes) {
  struct Case {
    const char* text;
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"<head>", 6},
      {"<header><head lang=en>x", 22},
      {"<head/><head>", 13},
      {"<head\nid=a>", 11},
      {"<head", std::nullopt},
      {"<head id=a", std::nullopt},
      {"<body>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(open_tag_end(c.text, "head"), c.end) << c.text;
}

// Each case marks the insertion point with '@'. Where the page has no head, a head (and, for bare
// fragments, a doctype) is created around the insertion. Charset and viewport meta tags are added
// only when the page lacks them in real markup within its first 4096 bytes. Upper-case and
// unquoted forms still count, while ones in comments or beyond the padding do not.
TEST(InjectBootstrap, GoesIntoTheRealHead) {
  const std::string charset = R"(<meta charset="utf-8">)";
  const std::string viewport = R"(<meta name="viewport" content="width=device-width, initial-scale=1">)";
  const std::string both = charset + viewport;
  const std::string padding(5000, 'x');
  struct Case {
    std::string name;
    std::string page;
    std::string expected;  // "@" marks where the insertion goes
    std::string metas;     // the meta tags the insertion brings
  };
  const Case cases[] = {
      {"head tags in a comment, a script, a template and a title come before the real one",
       "<!doctype html><html><!-- <head> --><script>var s = '<head>';</script><template><head></template>"
       "<title><head></title><head lang=\"en\"><body>",
       "<!doctype html><html><!-- <head> --><script>var s = '<head>';</script><template><head></template>"
       "<title><head></title><head lang=\"en\">@<body>",
       both},
      {"nested templates are masked as a whole",
       "<template><template></template><head></template><head>x",
       "<template><template></template><head></template><head>@x", both},
      {"a header and a self-closed head are not the head", "<html><header><head/>x",
       "<html><head>@</head><header><head/>x", both},
      {"no head but an html tag", "<HTML lang=en><p>hi", "<HTML lang=en><head>@</head><p>hi", both},
      {"only a doctype", "  <!DOCTYPE html>\n<p>hi</p>", "  <!DOCTYPE html><head>@</head>\n<p>hi</p>", both},
      {"a bare fragment", "<p>hi</p>", "<!doctype html><head>@</head><p>hi</p>", both},
      {"an empty page", "", "<!doctype html><head>@</head>", both},
      {"an unterminated comment hides the rest", "<!-- open <head>", "<!doctype html><head>@</head><!-- open <head>",
       both},
      {"an unterminated script hides the rest", "<script>x<head>", "<!doctype html><head>@</head><script>x<head>",
       both},
      {"plaintext hides the rest", "<plaintext><head>", "<!doctype html><head>@</head><plaintext><head>", both},
      {"a script closed with white space before >", "<script>a</script\n ><head>", "<script>a</script\n ><head>@", both},
      {"a charset and a viewport of the page", "<head><META CHARSET=utf-8><meta name = 'VIEWPORT' content=x>",
       "<head>@<META CHARSET=utf-8><meta name = 'VIEWPORT' content=x>", ""},
      {"a viewport without quotes", "<head><meta name=viewport content=x>", "<head>@<meta name=viewport content=x>",
       charset},
      {"a viewport inside a comment does not count", "<head><!-- <meta name=viewport> -->",
       "<head>@<!-- <meta name=viewport> -->", both},
      {"a charset after the first 4096 bytes does not count", "<head>" + padding + "<meta charset=utf-8>",
       "<head>@" + padding + "<meta charset=utf-8>", both},
  };
  // What every page receives: a style element with the theme id holding theme_style(), then the
  // bootstrap script inline.
  const std::string element = std::string(R"(<style id="vantrel-theme">)") + theme_style() + "</style><script>" +
                              bootstrap_script() + "</script>";
  for (const Case& c : cases) {
    std::string expected = c.expected;
    // The meta tags the page lacks go first, then the theme style and script, all at the '@'.
    expected.replace(expected.find('@'), 1, c.metas + element);
    EXPECT_EQ(inject_bootstrap(c.page), expected) << c.name;
  }
}

// The script's __BASE_CSS__ placeholder must be replaced by the base style sheet as a JavaScript
// string literal. The script must also carry each message and fragment name the host and the page
// exchange.
TEST(InjectBootstrap, TheScriptCarriesTheBaseStyleSheetAsAString) {
  const std::string& script = bootstrap_script();
  EXPECT_EQ(script.find("__BASE_CSS__"), std::string::npos);
  EXPECT_NE(script.find("var baseCss = \"html{background:var(--background);"), std::string::npos);
  for (const char* message : {"ui/notifications/host-context-changed", "ui/notifications/size-changed", "ui/open-link",
                              "vantrel-link-", "vantrel-theme="}) {
    EXPECT_NE(script.find(message), std::string::npos) << message;
  }
}


// Runs the bootstrap script in Node.js against a small stand-in for the page's window, document,
// location and history, through the page events the script listens to; prints what it did.
constexpr std::string_view harness = R"js(
const vm = require("vm");
const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
class Element {
  constructor(tag, attributes) { this.tag = tag; this.attributes = attributes || {}; }
  matches(selector) { return selector === "a[href]" && this.tag === "a" && "href" in this.attributes; }
  getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; }
}
function page({ withStyle = true, hash = "", framed = true } = {}) {
  const listeners = { window: {}, document: {} };
  const on = (target) => (type, fn) => { (listeners[target][type] = listeners[target][type] || []).push(fn); };
  const posted = [];
  const replaced = [];
  const style = { textContent: "initial" };
  const root = { scrollHeight: 500, clientHeight: 400, getBoundingClientRect: () => ({ height: 120.2 }) };
  const href = "https://page.example/dir/page.html?q=1" + hash;
  const location = { href, hash, pathname: "/dir/page.html", search: "?q=1" };
  const window = { addEventListener: on("window") };
  window.parent = framed ? { postMessage: (message, origin) => posted.push({ message, origin }) } : window;
  const document = {
    getElementById: (id) => (withStyle && id === "vantrel-theme" ? style : null),
    addEventListener: on("document"), documentElement: root, baseURI: href, body: {},
  };
  const history = { state: { kept: 1 }, replaceState: (state, title, url) => replaced.push({ state, url }) };
  const context = vm.createContext({ window, document, location, history, URL, Element });
  vm.runInContext(input.script, context);
  const fire = (target, type, event) => (listeners[target][type] || []).forEach((fn) => fn(event));
  const count = (target) => Object.keys(listeners[target]).sort();
  return { style, posted, replaced, root, fire, count };
}
function click(p, href, trusted = true) {
  let prevented = false;
  const anchor = new Element("a", href === undefined ? {} : { href });
  p.fire("document", "click", {
    isTrusted: trusted, composedPath: () => [new Element("span"), anchor, new Element("body")],
    preventDefault: () => { prevented = true; },
  });
  return prevented;
}
const out = {};
{
  const p = page({ withStyle: false, hash: input.fragment });
  out.without = { window: p.count("window"), document: p.count("document"), replaced: p.replaced.length };
}
{
  const p = page({ hash: "#x=1&" + input.fragment.slice(1) });
  out.fragment = { style: p.style.textContent, replaced: p.replaced };
}
{
  const elsewhere = page({ hash: "#novantrel-theme=" + input.fragment.slice(15) });
  const broken = page({ hash: "#vantrel-theme=%7Bbroken" });
  out.ignoredFragments = [elsewhere.style.textContent, elsewhere.replaced.length, broken.style.textContent,
                          broken.replaced.length];
}
{
  const p = page();
  const message = (data) => p.fire("window", "message", { data });
  const theme = (params, jsonrpc = "2.0") =>
    message({ jsonrpc, method: "ui/notifications/host-context-changed", params });
  theme({ theme: "light", styles: { variables: { "--ok": "red;}<x>{", "--Bad": "x", "bad": "y", "--fine-2": 3 } } });
  const first = p.style.textContent;
  theme({ theme: "sepia", styles: { variables: { "--a": "b" } } });
  const second = p.style.textContent;
  theme({ theme: "light" });
  theme({ theme: "light", styles: { variables: { "--c": "d" } } }, "1.0");
  message({ jsonrpc: "2.0", method: "other", params: { theme: "light", styles: { variables: { "--c": "d" } } } });
  message(null);
  message("text");
  out.messages = [first, second, p.style.textContent];
}
{
  const p = page();
  out.clicks = {
    other: click(p, "https://other.example/x"), relative: click(p, "../next.html#top"),
    fragmentOnly: click(p, "#section"), samePage: click(p, "page.html?q=1#b"), mailto: click(p, "mailto:a@b.c"),
    untrusted: click(p, "https://other.example/y", false), noHref: click(p, undefined),
    broken: click(p, "https://exa mple.com:99999/"), posted: p.posted,
  };
}
{
  const p = page({ framed: false });
  out.unframed = { prevented: click(p, "https://other.example/"), posted: p.posted.length,
                   document: p.count("document"), window: p.count("window") };
}
{
  const p = page();
  p.fire("document", "DOMContentLoaded", {});
  p.fire("window", "load", {});
  p.root.scrollHeight = 300;
  p.fire("window", "load", {});
  out.sizes = p.posted;
}
console.log(JSON.stringify(out));
)js";

// Runs the harness with node -e, passing the bootstrap script and the light theme fragment as JSON
// on standard input. It returns a JSON null when node fails or times out after 30 seconds, so the
// caller's is_object assertion stops the test.
boost::json::value run_script_in_node() {
  os::Command node("node");
  node.args({"-e", std::string(harness)});
  os::RunLimits limits;
  limits.input = boost::json::serialize(boost::json::object{{"script", bootstrap_script()}, {"fragment", theme_fragment(false)}});
  limits.timeout = std::chrono::seconds(30);
  auto ran = os::run_blocking(std::move(node), std::move(limits));
  EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().message());
  if (!ran || !ran->status.success()) return nullptr;
  return boost::json::parse(ran->out);
}

TEST(BootstrapScript, AppliesThemesForwardsLinksAndReportsHeight) {
  const boost::json::value out = run_script_in_node();
  ASSERT_TRUE(out.is_object());
  const std::string base(base_css);

  // Without the theme style element the script does nothing at all.
  EXPECT_EQ(out.at("without"), boost::json::parse(R"({"window":[],"document":[],"replaced":0})"));

  // The fragment's theme is applied (variables in the JSON's key order) and the fragment removed.
  auto sorted = theme_variables(false);
  // The fragment's JSON lists variables in sorted key order, and the script applies them in that
  // order. The expected rule is therefore built from the sorted light palette.
  std::sort(sorted.begin(), sorted.end());
  std::string light = ":root{color-scheme:light;";
  for (const auto& [name, value] : sorted) light.append(name).append(":").append(value).append(";");
  EXPECT_EQ(out.at("fragment").at("style").as_string(), light + "}" + base);
  // replaceState keeps the history state and drops only the hash, leaving the path and query
  // "/dir/page.html?q=1".
  EXPECT_EQ(out.at("fragment").at("replaced"), boost::json::parse(R"([{"state":{"kept":1},"url":"/dir/page.html?q=1"}])"));
  // A fragment under another name, and one whose JSON is broken, both leave the style at "initial"
  // and the URL untouched.
  EXPECT_EQ(out.at("ignoredFragments"), boost::json::parse(R"(["initial",0,"initial",0])"));

  // Host messages: names checked, values cleaned, an unknown appearance is dark; others ignored.
  const boost::json::array messages{":root{color-scheme:light;--ok:redx;--fine-2:3;}" + base,
                                    ":root{color-scheme:dark;--a:b;}" + base, ":root{color-scheme:dark;--a:b;}" + base};
  // The value "red;}<x>{" loses the characters that could leave the rule, becoming "redx". The
  // names "--Bad" and "bad" are dropped, and the number 3 is written as "3". "sepia" gives dark.
  // The later messages have no variables, the wrong jsonrpc version, another method, null or plain
  // text, and leave the second rule in place.
  EXPECT_EQ(out.at("messages"), messages);

  // Only trusted clicks on http(s) links to another page are handed to the host, numbered.
  EXPECT_EQ(out.at("clicks"), boost::json::parse(R"({
    "other":true,"relative":true,"fragmentOnly":false,"samePage":false,"mailto":false,"untrusted":false,
    "noHref":false,"broken":false,"posted":[
      {"message":{"jsonrpc":"2.0","id":"vantrel-link-1","method":"ui/open-link","params":{"url":"https://other.example/x"}},"origin":"*"},
      {"message":{"jsonrpc":"2.0","id":"vantrel-link-2","method":"ui/open-link","params":{"url":"https://page.example/next.html#top"}},"origin":"*"}]})"));
  // Outside a frame the navigation is only stopped, and no height is reported.
  EXPECT_EQ(out.at("unframed"), boost::json::parse(R"({"prevented":true,"posted":0,"document":["click"],"window":["message"]})"));

  // The height: the scroll height while it exceeds the client height, else the box's, rounded up;
  // reported only when it changed.
  EXPECT_EQ(out.at("sizes"), boost::json::parse(R"([
    {"message":{"jsonrpc":"2.0","method":"ui/notifications/size-changed","params":{"height":500}},"origin":"*"},
    {"message":{"jsonrpc":"2.0","method":"ui/notifications/size-changed","params":{"height":121}},"origin":"*"}])"));
}

}  // namespace
}  // namespace agent_html_render_bootstrap_test
