// The theme that pages receive and where the bootstrap goes into a page.

#include "agent/html_render/bootstrap.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "agent/html_render/theme.hpp"

namespace agent_html_render_bootstrap_test {
namespace {

using namespace agent::html_render;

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

TEST(Theme, BothPalettesHoldTheSameVariablesInTheSameOrder) {
  const auto& dark = theme_variables(true);
  const auto& light = theme_variables(false);
  ASSERT_EQ(dark.size(), 41u);
  ASSERT_EQ(light.size(), 41u);
  for (std::size_t i = 0; i < dark.size(); ++i) EXPECT_EQ(dark[i].first, light[i].first) << i;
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
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.!~*'()%=").find(c) != std::string_view::npos)
        << c;
  }
  for (const bool dark : {true, false}) {
    const std::string text = theme_fragment(dark);
    const auto json = boost::json::parse(uri_component_decode(text.substr(std::string("#vantrel-theme=").size())));
    EXPECT_EQ(json.at("appearance").as_string(), dark ? "dark" : "light");
    const auto& variables = json.at("variables").as_object();
    ASSERT_EQ(variables.size(), 41u);
    std::string previous;
    for (const auto& [name, value] : variables) {
      EXPECT_LT(previous, std::string(name));
      previous = name;
    }
    for (const auto& [name, value] : theme_variables(dark)) EXPECT_EQ(variables.at(name).as_string(), value) << name;
  }
}

TEST(MetaTags, YieldsTheAttributeTextOfRealMetaTagsOnly) {
  const std::string page =
      "<meta charset=\"utf-8\"><metadata x><meta/><meta\tname=viewport><META name=x>"
      "<meta name=\"last\"";
  const std::vector<std::string_view> expected = {" charset=\"utf-8\"", "\tname=viewport", " name=\"last\""};
  EXPECT_EQ(meta_tags(page), expected);
}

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
  const std::string element = std::string(R"(<style id="vantrel-theme">)") + theme_style() + "</style><script>" +
                              bootstrap_script() + "</script>";
  for (const Case& c : cases) {
    std::string expected = c.expected;
    expected.replace(expected.find('@'), 1, c.metas + element);
    EXPECT_EQ(inject_bootstrap(c.page), expected) << c.name;
  }
}

TEST(InjectBootstrap, TheScriptCarriesTheBaseStyleSheetAsAString) {
  const std::string& script = bootstrap_script();
  EXPECT_EQ(script.find("__BASE_CSS__"), std::string::npos);
  EXPECT_NE(script.find("var baseCss = \"html{background:var(--background);"), std::string::npos);
  for (const char* message : {"ui/notifications/host-context-changed", "ui/notifications/size-changed", "ui/open-link",
                              "vantrel-link-", "vantrel-theme="}) {
    EXPECT_NE(script.find(message), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace agent_html_render_bootstrap_test
