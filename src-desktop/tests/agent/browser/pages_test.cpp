// Which entries of a browser's page list a window may watch, and which addresses of this machine
// serve a page.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/browser/views.hpp"

namespace agent_browser_pages_test {
namespace {

namespace json = boost::json;
using agent::browser_view::LocalAddress;
using agent::browser_view::local_server;
using agent::browser_view::parse_pages;
using agent::model::BrowserPage;

json::object entry(std::string id, std::string url, json::value title = "Title", std::string type = "page") {
  return {{"type", type}, {"id", id}, {"title", title}, {"url", url}};
}

std::vector<std::string> ids(const std::vector<BrowserPage>& pages) {
  std::vector<std::string> out;
  for (const auto& page : pages) out.push_back(page.id);
  return out;
}

TEST(ParsePages, KeepsOnlyWebPagesWithUsableIds) {
  struct Case {
    std::string name;
    json::value element;
    bool listed;
  };
  const std::vector<Case> cases{
      {"a web page", entry("A1-b", "https://example.com/x"), true},
      {"a service worker", entry("w", "https://example.com/sw.js", "", "service_worker"), false},
      {"no type", json::object{{"id", "n"}, {"url", "https://example.com/"}}, false},
      {"about:blank", entry("blank", "about:blank"), false},
      {"a chrome page", entry("settings", "chrome://settings/"), false},
      {"a file", entry("file", "file:///etc/passwd"), false},
      {"a data URL", entry("data", "data:text/html,hi"), false},
      {"no URL", json::object{{"type", "page"}, {"id", "nourl"}}, false},
      {"a relative URL", entry("rel", "/index.html"), false},
      {"an id with an underscore", entry("a_b", "https://example.com/"), false},
      {"an id with a slash", entry("a/b", "https://example.com/"), false},
      {"an id of 128 bytes", entry(std::string(128, 'x'), "https://example.com/"), true},
      {"an id of 129 bytes", entry(std::string(129, 'x'), "https://example.com/"), false},
      {"an empty id", entry("", "https://example.com/"), false},
      {"an id that is a number", json::object{{"type", "page"}, {"id", 7}, {"url", "https://example.com/"}}, false},
      {"not an object", json::value("page"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_pages(json::array{c.element}).size(), c.listed ? 1u : 0u) << c.name;
  EXPECT_TRUE(parse_pages(json::parse(R"({"pages":[]})")).empty()) << "not an array";
}

TEST(ParsePages, CleansAddressesAndCutsTitles) {
  const std::string long_title = std::string(511, 'a') + "éé";  // 513 characters, 515 bytes
  const auto pages = parse_pages(json::array{
      entry("creds", "https://user:secret@Example.COM:8443/a/../b?q=1#top"),
      entry("missing", "http://localhost:3000", nullptr),
      entry("number", "http://localhost:3000/n", 42),
      entry("long", "https://example.com/" + std::string(3000, 'p'), json::value(long_title)),
  });
  ASSERT_EQ(ids(pages), (std::vector<std::string>{"creds", "long", "missing", "number"}));
  EXPECT_EQ(pages[0].url, "https://example.com:8443/b?q=1#top") << "no user name or password, normal form";
  EXPECT_EQ(pages[0].title, "Title");
  EXPECT_EQ(pages[2].url, "http://localhost:3000/");
  EXPECT_EQ(pages[2].title, "") << "a missing title";
  EXPECT_EQ(pages[3].title, "") << "a title that is no text";
  EXPECT_EQ(pages[1].title, std::string(511, 'a') + "é") << "512 characters, not bytes";
  EXPECT_EQ(pages[1].url.size(), 2048u);
}

TEST(ParsePages, KeepsTheFirst64InListOrderThenSortsThemByteWise) {
  json::array list;
  // 100 pages listed in descending order: the first 64 are p99 … p36.
  for (int i = 99; i >= 0; --i) list.push_back(entry("p" + std::to_string(i), "https://example.com/"));
  const auto pages = parse_pages(list);
  ASSERT_EQ(pages.size(), 64u);
  EXPECT_EQ(pages.front().id, "p36");
  EXPECT_EQ(pages.back().id, "p99");
  EXPECT_TRUE(std::ranges::is_sorted(ids(pages)));

  // Byte order: upper case before lower case, a prefix first; equal ids keep their list order.
  const auto sorted = parse_pages(json::array{entry("b", "https://b.example/"), entry("ab", "https://ab.example/"),
                                              entry("B", "https://B.example/"), entry("a", "https://a1.example/"),
                                              entry("a", "https://a2.example/")});
  EXPECT_EQ(ids(sorted), (std::vector<std::string>{"B", "a", "a", "ab", "b"}));
  EXPECT_EQ(sorted[1].url, "https://a1.example/");
  EXPECT_EQ(sorted[2].url, "https://a2.example/");

  // Rejected entries do not count towards the 64.
  json::array mixed;
  for (int i = 0; i < 70; ++i) mixed.push_back(entry("x" + std::to_string(i), "about:blank"));
  mixed.push_back(entry("kept", "http://127.0.0.1:1/"));
  EXPECT_EQ(ids(parse_pages(mixed)), std::vector<std::string>{"kept"});
}

TEST(LocalServer, AnswersTheLoopbackAddressesThatServeAPage) {
  struct Case {
    std::string url;
    std::vector<LocalAddress> addresses;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.5:3000/app", {{"127.0.0.5", 3000}}},
      {"http://0.0.0.0:8080/", {{"127.0.0.1", 8080}}},
      {"http://[::]:5173/", {{"::1", 5173}}},
      {"http://[::1]:5173/", {{"::1", 5173}}},
      {"http://app.localhost/", {{"127.0.0.1", 80}, {"::1", 80}}},
      {"https://LocalHost/", {{"127.0.0.1", 443}, {"::1", 443}}},
      {"http://localhost:/x", {{"127.0.0.1", 80}, {"::1", 80}}},
      {"http://192.168.1.2:3000/", {}},
      {"http://[fe80::1]:3000/", {}},
      {"http://[::ffff:127.0.0.1]:3000/", {}},
      {"https://example.com/", {}},
      {"http://notlocalhost/", {}},
      {"http://localhost.example.com/", {}},
      {"http://127.0.0.1.example.com/", {}},
      {"http://0.0.0.0.example.com:3000/x", {}},
      {"http://localhost:99999/", {}},
      {"http://localhost:0/", {}},
      {"custom://localhost/", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_server(c.url), c.addresses) << c.url;
}

}  // namespace
}  // namespace agent_browser_pages_test
