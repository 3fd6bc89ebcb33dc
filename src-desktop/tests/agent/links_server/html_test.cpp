// The HTML routes: what they refuse (in order, even without a browser), what a render stores and
// answers without a browser, and a preview and a measured render in the real headless Chromium,
// whose processes must all be gone afterwards.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/services/agent_services.hpp"
#include "links_fixture.hpp"

namespace agent_links_server_html_test {

namespace {

using namespace links_test;
namespace json = boost::json;

const std::string shown =
    "Shown to the reader above your reply. Don't mention or describe the page; reply with only what it doesn't "
    "already say.";

// Processes of headless render browsers: their command line names a preview profile.
std::size_t render_browsers() {
  std::size_t found = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find("vantrel-html-preview-") != std::string::npos) ++found;
  }
  return found;
}

class Html : public LinksTest {
 protected:
  // The agent browser set to a program that is not there: no Chromium for the HTML tools.
  void without_browser() {
    os_test::write_text(data.path() / "agent" / "browser.json",
                        R"({"enabled":false,"executable":"/nonexistent/chromium"})");
  }

  Response post(const Launched& session, std::string_view path, const json::value& body) {
    return roundtrip(session.port, request("POST", path, session.token, json::serialize(body)), 60s);
  }

  // The stored pages of every thread.
  std::set<std::string> stored_pages() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(data.path() / "agent" / "renders", ec))
      if (entry.path().extension() == ".html") out.insert(entry.path().stem().string());
    return out;
  }
};

TEST_F(Html, RefusalsComeInTheirOrderEvenWithoutABrowser) {
  without_browser();
  const auto session = launch("thread-1", worktree.path());
  const std::string no_browser =
      R"({"error":"No Chromium browser was found for the preview. Install Google Chrome or set the browser path in Settings. html_render still works without a preview."})";
  struct Case {
    std::string_view name;
    std::string_view path;
    json::value body;
    std::string expected;
  };
  const Case cases[] = {
      {"a blank page", "/html/preview", {{"html", " \n\t "}},
       R"({"error":"The page is empty. Send a complete HTML document."})"},
      {"one character too many", "/html/preview", {{"html", std::string(512001, 'x')}},
       R"({"error":"The page has 512001 characters; the limit is 512000. Make it smaller."})"},
      {"a blank page to render", "/html/render", {{"html", ""}, {"title", "t"}, {"height", 100}},
       R"({"error":"The page is empty. Send a complete HTML document."})"},
      {"a good page, no browser", "/html/preview", {{"html", "<p>hi</p>"}, {"width", 5000}}, no_browser},
  };
  for (const auto& c : cases) {
    const auto got = post(session, c.path, c.body);
    EXPECT_EQ(got.status, 400) << c.name;
    EXPECT_EQ(got.body, c.expected) << c.name;
  }
  // 300,000 characters of three bytes each (900,000 bytes) pass the limit: the browser is missed next.
  std::string wide;
  for (int i = 0; i < 300000; ++i) wide += "\xe2\x82\xac";
  const auto got = post(session, "/html/preview", json::value{{"html", wide}});
  EXPECT_EQ(got.body, no_browser);
}

TEST_F(Html, ARenderIsStoredAndAnsweredWithoutABrowser) {
  without_browser();
  const auto session = launch("thread-1", worktree.path());
  struct Case {
    std::int64_t asked;
    std::int64_t height;
  };
  std::set<std::string> ids;
  for (const Case c : {Case{10, 80}, Case{5000, 2000}, Case{-1, 80}, Case{640, 640}}) {
    const auto got = post(session, "/html/render", {{"html", "<h1>Chart</h1>"}, {"title", " Sales \n"}, {"height", c.asked}});
    ASSERT_EQ(got.status, 200) << got.body;
    const auto reply = json::parse(got.body).as_object();
    EXPECT_EQ(reply.at("message"), shown.c_str());
    const auto& item = reply.at("htmlRender").as_object();
    EXPECT_EQ(item.at("height"), c.height) << c.asked;
    EXPECT_EQ(item.at("title"), "Sales");
    EXPECT_FALSE(item.contains("heights")) << "nothing measured without a browser";
    const std::string id(item.at("attachmentId").as_string());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 4u) << "every render is a page of its own";
  EXPECT_EQ(stored_pages(), ids);

  // A local image that cannot be read refuses the render, and nothing more is stored.
  const auto missing = post(session, "/html/render",
                            {{"html", R"(<img src="/nonexistent/chart.png">)"}, {"title", "t"}, {"height", 100}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(json::parse(missing.body).at("error").as_string().starts_with("These local images could not be read: "))
      << missing.body;
  EXPECT_EQ(stored_pages(), ids);
}

TEST_F(Html, ChromiumPreviewsAndMeasuresThePage) {
  const auto session = launch("thread-1", worktree.path());
  const auto preview = post(session, "/html/preview",
                            {{"html", R"(<div style="height:300px">x</div><img src="/nonexistent/a.png"><script>console.log("ready")</script>)"},
                             {"width", 100},
                             {"appearance", "light"}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  const auto shot = json::parse(preview.body).as_object();
  const auto& numbers = shot.at("preview").as_object();
  EXPECT_EQ(numbers.at("width"), 240) << "clamped";
  EXPECT_GE(numbers.at("contentHeight").as_int64(), 300);
  EXPECT_EQ(numbers.at("missingImages"), json::parse(R"(["/nonexistent/a.png"])"));
  EXPECT_NE(json::serialize(numbers.at("consoleMessages")).find("ready"), std::string::npos)
      << json::serialize(numbers);
  EXPECT_TRUE(shot.at("png").as_string().starts_with("iVBORw0KGgo")) << "a PNG in Base64";

  const auto rendered = post(session, "/html/render", {{"html", "<p>Table</p>"}, {"title", "Table"}, {"height", 200}});
  ASSERT_EQ(rendered.status, 200) << rendered.body;
  const auto reply = json::parse(rendered.body);
  const auto& item = reply.at("htmlRender").as_object();
  // The measuring has 6 seconds, which a loaded test machine may not give it: a slow one leaves
  // the heights out and must not fail the render.
  if (item.contains("heights")) {
    std::vector<std::int64_t> widths;
    for (const auto& pair : item.at("heights").as_array()) widths.push_back(pair.at(0).as_int64());
    EXPECT_EQ(widths, (std::vector<std::int64_t>{300, 360, 420, 480, 560, 640, 768}));
  }
  EXPECT_EQ(stored_pages().size(), 1u);

  for (int i = 0; i < 50 && render_browsers() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(render_browsers(), 0u) << "a headless browser outlived its job";
}

}  // namespace

}  // namespace agent_links_server_html_test
