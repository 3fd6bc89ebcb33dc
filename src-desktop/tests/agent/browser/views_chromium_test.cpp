// A chat thread's own browser, the real Chromium of this machine: its page on a local server is
// listed, a live view of it shows JPEG pictures, and a capture saves a PNG.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/browser/browser_fixture.hpp"
#include "agent/browser/thread_browsers.hpp"
#include "agent/browser/views.hpp"
#include "http/client.hpp"
#include "os/base64.hpp"
#include "support/fake_http_server.hpp"

namespace agent_browser_views_chromium_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::model::BrowserViewPhase;

// The test runs only when Chromium is installed at this path.
constexpr const char* chromium = "/usr/bin/chromium";

class ChromiumViews : public browser_test::BrowserFixture {
 protected:
  void SetUp() override {
    // Skips the whole test when the program is absent; otherwise the fixture launches it instead
    // of the fake.
    if (!fs::exists(chromium)) GTEST_SKIP() << "no Chromium on this machine (scripts/install-deps installs it)";
    use_program(chromium);
  }
};

TEST_F(ChromiumViews, AThreadBrowsersPageIsListedWatchedAndCaptured) {
  agent::browser::Timings timings;
  // A 500 ms term_grace shortens the stop wait; the other timings keep their defaults.
  timings.term_grace = 500ms;
  auto made = options(timings);
  // The fixture's fake_tools resources let ensure find tools under bin without a real install.
  made.resources = fake_browser::fake_tools(bin.path());
  const auto app = agent::browser::Browser::open(data.path(), runtime, made);
  const agent::thread_browsers::ThreadBrowsers browsers(app);
  // The profile is recorded before the start, so a failed start is listed too.
  profiles.push_back(app.for_thread("t").profile_dir());
  const auto started = run(browsers.ensure("t", data.path()));
  ASSERT_TRUE(started) << started.error().text;
  const std::uint16_t port = *browsers.get("t")->port();

  // A page on a local server, opened in the thread's browser.
  test_support::FakeHttpServer site;
  site.route("/", {.body = "<!doctype html><title>Local</title><body style='background:#c33'><h1>Vantrel</h1>",
                   .headers = {{"Content-Type", "text/html"}}});
  const std::string url = site.base() + "/";
  // A PUT to the DevTools /json/new endpoint, with the URL as its query, opens the page in a new
  // tab; the test expects status 200.
  const http::Request open_page{.method = http::Method::put,
                                .url = "http://127.0.0.1:" + std::to_string(port) + "/json/new?" + url};
  const auto opened = http::Client().send(open_page);
  ASSERT_TRUE(opened && opened->status == 200) << (opened ? opened->body : opened.error().message());

  std::string id;
  // The new tab can take a moment to be listed, so the list is polled up to 50 times at 100 ms,
  // about 5 s, until a page with the exact URL appears.
  for (int attempt = 0; attempt < 50 && id.empty(); ++attempt) {
    const auto pages = run(agent::browser_view::pages(runtime, port));
    ASSERT_TRUE(pages) << pages.error().text;
    for (const auto& page : *pages)
      if (page.url == url) id = page.id;
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(id.empty()) << "the page was not listed";
  // local_server derives the addresses to try from the page URL; one of them must accept a
  // connection within 300 ms.
  EXPECT_TRUE(run(agent::browser_view::accepts_connections(agent::browser_view::local_server(url), 300ms)));

  const agent::browser_view::BrowserViews views(runtime);
  // A view that is not expanded asks for the smaller picture.
  const auto view = views.open("t", port, id, false);
  ASSERT_TRUE(view) << view.error().text;
  auto frame = views.read("t", *view, 0);
  // Starting with a known sequence of 0, the read is polled up to 200 times at 50 ms, about 10 s,
  // while the view is still connecting.
  for (int attempt = 0; attempt < 200 && frame && frame->phase == BrowserViewPhase::connecting; ++attempt) {
    std::this_thread::sleep_for(50ms);
    frame = views.read("t", *view, 0);
  }
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->phase, BrowserViewPhase::live);
  ASSERT_TRUE(frame->data);
  // The frame data is Base64; once decoded it must begin with the JPEG start marker FF D8.
  const auto jpeg = os::base64_decode_text(*frame->data);
  ASSERT_TRUE(jpeg && jpeg->size() > 2);
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");

  const fs::path artifacts = data / "agent" / "artifacts" / "t";
  // A capture is saved under agent/artifacts/<thread> in the data directory.
  const auto captured = run(agent::browser_view::capture_page(port, id, artifacts));
  ASSERT_TRUE(captured) << captured.error().text;
  const fs::path file = captured->path;
  EXPECT_EQ(file.parent_path(), artifacts);
  EXPECT_TRUE(file.filename().string().starts_with("browser-")) << file;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The saved file may be read and written only by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string png = os_test::read_text(file);
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  // The Base64 data returned decodes to exactly the bytes written to the file.
  EXPECT_EQ(os::base64_decode_text(captured->data), png);

  // Views are closed before the browsers stop, so no view is left streaming from a browser that
  // has gone away.
  views.close_all();
  run(browsers.stop_all());
}

}  // namespace
}  // namespace agent_browser_views_chromium_test
