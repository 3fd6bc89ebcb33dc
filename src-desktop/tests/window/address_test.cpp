#include "window/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace window {
namespace window_address_test {
namespace {

TEST(WindowAddress, AppPage) {
  struct Case {
    std::string_view address;
    std::optional<std::string_view> development;
    bool app;
  };
  const Case cases[] = {
      {"app://localhost", std::nullopt, true},
      {"app://localhost/", std::nullopt, true},
      {"app://localhost/index.html?x=1#top", std::nullopt, true},
      {"app://localhost:1234/splash", std::nullopt, true},
      {"APP://localhost/index.html", std::nullopt, true},      // schemes are lower-cased
      {"app://LOCALHOST/index.html", std::nullopt, false},     // the host of this scheme is kept as written
      {"app://example.com/index.html", std::nullopt, false},
      {"app:localhost/index.html", std::nullopt, false},       // no host at all
      {"about:blank", std::nullopt, true},
      {"about:blank#frag", std::nullopt, false},
      {"about:blank?q", std::nullopt, false},
      {"about:srcdoc", std::nullopt, false},
      {"http://localhost", std::nullopt, false},
      {"http://localhost:3000/", std::nullopt, false},
      {"https://example.com", std::nullopt, false},
      // With a development server.
      {"http://localhost:3000/page", "http://localhost:3000", true},
      {"http://LOCALHOST:3000/page", "http://localhost:3000/", true},
      {"http://localhost:3001/", "http://localhost:3000", false},
      {"https://localhost:3000/", "http://localhost:3000", false},
      {"http://localhost/", "http://localhost:80", true},
      {"https://dev.test:443/x", "https://dev.test", true},
      {"http://127.0.0.1:3000/", "http://localhost:3000", false},
      {"vantrel-render://localhost/x", std::nullopt, false},
      {"file:///index.html", std::nullopt, false},
      {"not a url", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app_page(c.address, c.development), c.app) << c.address << " dev " << c.development.value_or("-");
}

TEST(WindowAddress, RenderFrame) {
  struct Case {
    std::string_view address;
    bool render;
  };
  const Case cases[] = {
      {"vantrel-render://localhost", true},
      {"vantrel-render://localhost/thread/x/page.html?theme=dark#a", true},
      {"vantrel-render://localhost:9/x", true},
      {"VANTREL-RENDER://localhost/x", true},
      {"vantrel-render://localhost.evil/x", false},
      {"vantrel-render://example.com/x", false},
      {"vantrel-render://LOCALHOST/x", false},
      {"vantrel-render:localhost/x", false},
      {"app://localhost/index.html", false},
      {"http://localhost/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(render_frame(c.address), c.render) << c.address;
}

TEST(WindowAddress, BrowserLink) {
  struct Case {
    std::string_view address;
    bool link;
  };
  const Case cases[] = {
      {"https://example.com/a?b#c", true},
      {"http://localhost:3000/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://:pw@example.com/", false},
      {"mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"app://localhost/index.html", false},
      {"vantrel-render://localhost/x", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(browser_link(c.address), c.link) << c.address;
}

TEST(WindowAddress, OpenOutsideHandsOnlyBrowserLinksToTheOpener) {
  std::vector<std::string> opened;
  const Opener record = [&](const std::string& address) -> std::expected<void, std::string> {
    opened.push_back(address);
    return {};
  };
  for (const char* address : {"https://example.com/x", "https://user:pw@example.com/", "mailto:a@b.c",
                              "file:///tmp/x", "http://localhost:8080/"})
    open_outside(address, record);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/x", "http://localhost:8080/"}));

  // A browser that cannot be started is only logged.
  int attempts = 0;
  open_outside("https://example.com/", [&](const std::string&) -> std::expected<void, std::string> {
    ++attempts;
    return std::unexpected(std::string("no browser"));
  });
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace window_address_test
}  // namespace window
