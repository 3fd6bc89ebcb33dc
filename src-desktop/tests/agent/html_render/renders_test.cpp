// The HTML tools' service against real Chromium: previews at their widths and themes, the limits
// that drop a run with its browser, two browsers at most, and published pages with and without
// their heights. Without a browser: the page checks and the stored pages.
//
// Every headless profile is made in this test's own temporary folder (TMPDIR), so the browsers a
// test counts and expects gone are its own, whatever else runs on the machine.

#include "agent/html_render/renders.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "agent/html_render/capture.hpp"
#include "agent/html_render/prepare.hpp"
#include "agent/html_render/store.hpp"
#include "model/json/codec.hpp"
#include "os/base64.hpp"
#include "os/log.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_env.hpp"

namespace agent_html_render_renders_test {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agent::html_render;
using chrome::ConsoleMessage;

// Tests that need a browser are skipped when nothing exists at this path.
const fs::path chromium = "/usr/bin/chromium";

// Limits no healthy run reaches, even in the sanitized build on a busy machine.
const RendersTimings roomy{.preview_limit = 90s, .measure_limit = 90s};

std::string page_with(std::string_view body) {
  return "<!doctype html><html><head><title>t</title></head><body>" + std::string(body) + "</body></html>";
}

// Logs the page's colour scheme as the theme left it.
constexpr std::string_view scheme_script =
    "<script>console.log('scheme ' + getComputedStyle(document.documentElement).colorScheme)</script>";

// The width and height in a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& base64) {
  // A result of {0, 0} for undecodable or non-PNG data makes any size comparison fail.
  const auto png = os::base64_decode(base64);
  // Checks the 8-byte PNG signature. The IHDR chunk then stores the width at byte 16 and the
  // height at byte 20.
  if (!png || png->size() < 24 || std::string(png->begin(), png->begin() + 8) != "\x89PNG\r\n\x1a\n") return {0, 0};
  // Reads a big-endian 32-bit value: bytes 00 00 03 00 give 768.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{(*png)[at]} << 24) | (std::uint32_t{(*png)[at + 1]} << 16) |
           (std::uint32_t{(*png)[at + 2]} << 8) | std::uint32_t{(*png)[at + 3]};
  };
  return {be32(16), be32(20)};
}

class RendersTest : public testing::Test {
 protected:
  RendersTest() {
    // "%v" keeps only the message text, so warnings() can be compared with plain strings.
    log_->set_pattern("%v");
    os::logger("agent::html_render")->sinks().push_back(log_);
  }
  // Removes the sink from the shared logger so later tests do not write into this test's buffer.
  ~RendersTest() override { std::erase(os::logger("agent::html_render")->sinks(), log_); }

  // Waits up to 100 × 50ms = 5 seconds for this test's browsers to exit, then fails and kills
  // whatever is left, and finally expects every profile folder removed.
  void TearDown() override {
    // A run ends its browser before it answers; the processes may take a moment to be reaped.
    std::vector<pid_t> left = browsers();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      left = browsers();
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of a headless profile are still running";
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_EQ(profiles(), 0u);
  }

  bool has_chromium() const { return fs::exists(chromium); }

  Renders open(RendersTimings timings = roomy) { return Renders::open(data_.path() / "agent", rt_, timings); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  // The headless profiles that exist now.
  std::size_t profiles() const {
    // Counts the folders under this test's TMPDIR whose names carry the headless profile prefix.
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(temp_.path()))
      if (entry.path().filename().string().starts_with("vantrel-html-preview-")) ++count;
    return count;
  }

  // The processes of any headless profile of this test.
  std::vector<pid_t> browsers() const {
    // Matches the --user-data-dir argument pointing into this test's temporary folder, so browsers
    // started by anything else are not counted.
    const std::string mark = "--user-data-dir=" + (temp_.path() / "vantrel-html-preview-").string();
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Only numeric /proc entries are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string word;
      // cmdline separates its arguments with NUL bytes.
      while (std::getline(in, word, '\0'))
        if (word.starts_with(mark)) {
          found.push_back(static_cast<pid_t>(std::stol(name)));
          break;
        }
    }
    return found;
  }

  std::vector<std::string> warnings() const {
    // Returns at most the last 64 messages, the ring buffer's size.
    std::vector<std::string> out = log_->last_formatted();
    for (auto& line : out)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return out;
  }

  os_test::TempDir temp_;
  // Declared after temp_ because it reads temp_'s path. Members are built in declaration order, so
  // TMPDIR is set before the runtime and the Renders exist.
  test_support::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  os_test::TempDir data_;
  runtime::Runtime rt_{{.async_threads = 2}};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

// ---- Previews ----

TEST_F(RendersTest, PagesAreCheckedBeforeABrowserIsNeeded) {
  const Renders renders = open();
  struct Case {
    const char* name;
    std::string page;
    std::string message;
  };
  // No browser path is passed, so a page that passes every check still fails with this message.
  // That message proves the checks ran and passed before a browser was needed.
  const std::string no_browser =
      "No Chromium browser was found for the preview. Install Google Chrome or set the browser path in Settings. "
      "html_render still works without a preview.";
  std::string accented;
  // 512,000 two-byte characters are 1,024,000 bytes, yet still within the limit, because the limit
  // counts characters.
  for (int i = 0; i < 512'000; ++i) accented += "\xC3\xA9";
  const Case cases[] = {
      {"empty", "", "The page is empty. Send a complete HTML document."},
      {"white space", " \n\t ", "The page is empty. Send a complete HTML document."},
      {"the largest page", std::string(512'000, 'a'), no_browser},
      {"one character more", std::string(512'001, 'a'),
       "The page has 512001 characters; the limit is 512000. Make it smaller."},
      {"characters, not bytes", accented, no_browser},
  };
  for (const auto& c : cases) {
    auto previewed = run(renders.preview(c.page, 800, Appearance::light, std::nullopt));
    ASSERT_FALSE(previewed.has_value()) << c.name;
    EXPECT_EQ(previewed.error().message(), c.message) << c.name;
  }
  // No profile folder was made for any of these pages.
  EXPECT_EQ(profiles(), 0u);
}

TEST_F(RendersTest, APreviewTakesItsWidthThemeAndHeightsFromTheRequestAndThePage) {
  if (!has_chromium()) GTEST_SKIP() << "no " << chromium << " on this machine";
  const fs::path logo = temp_ / "logo.png";
  // An existing file that starts with the PNG signature, so this path is not reported as missing.
  std::ofstream(logo, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
  struct Case {
    const char* name;
    std::optional<std::int64_t> width;
    std::optional<Appearance> appearance;
    std::string body;
    std::uint32_t viewport;
    std::uint32_t content;
    std::uint32_t captured;
    std::vector<ConsoleMessage> console;
    std::vector<std::string> missing;
  };
  // The expected values: a requested width of 100 becomes 240 and 5000 becomes 1600, with 768 when
  // none is given. The 10000px page is captured at 4000, and an empty page has content 0 but
  // captures 1 row. The appearance defaults to dark.
  const Case cases[] = {
      {"narrow, dark by default, empty", 100, std::nullopt,
       std::string(scheme_script) + "<script>const logo = \"/nonexistent/logo.png\";</script>", 240, 0, 1,
       {{"log", "scheme dark"}}, {"/nonexistent/logo.png"}},
      {"wide, light, tall", 5000, Appearance::light,
       "<div style=\"height:10000px\"></div>" + std::string(scheme_script), 1600, 10000, 4000,
       {{"log", "scheme light"}}, {}},
      {"default width, silent, its image read", std::nullopt, std::nullopt,
       "<div style=\"height:300px\"></div><script>const logo = \"" + logo.string() + "\";</script>", 768, 300, 300,
       {}, {}},
  };
  const Renders renders = open();
  for (const auto& c : cases) {
    auto previewed = run(renders.preview(page_with(c.body), c.width, c.appearance, chromium));
    ASSERT_TRUE(previewed.has_value()) << c.name << ": " << previewed.error().message();
    const HtmlPreview& preview = previewed->preview;
    EXPECT_EQ(preview.width, c.viewport) << c.name;
    EXPECT_EQ(preview.content_height, c.content) << c.name;
    EXPECT_EQ(preview.captured_height, c.captured) << c.name;
    EXPECT_EQ(preview.console_messages, c.console) << c.name;
    EXPECT_EQ(preview.missing_images, c.missing) << c.name;
    // The image must measure exactly the viewport width by the captured height.
    EXPECT_EQ(png_size(previewed->png), std::make_pair(c.viewport, c.captured)) << c.name;
    const bj::object written = bj::parse(::json::write(preview)).as_object();
    EXPECT_TRUE(written.contains("consoleMessages")) << c.name;
    // consoleMessages is always in the JSON, while missingImages appears only when images are
    // missing.
    EXPECT_EQ(written.contains("missingImages"), !c.missing.empty()) << c.name;
  }
}

TEST_F(RendersTest, APreviewThatRunsPastItsLimitIsDroppedWithItsBrowser) {
  if (!has_chromium()) GTEST_SKIP() << "no " << chromium << " on this machine";
  // Only the preview limit is short. The measuring limit does not matter for previews.
  const Renders renders = open({.preview_limit = 3s, .measure_limit = 90s});
  const auto began = std::chrono::steady_clock::now();
  auto previewed = run(renders.preview(page_with("<script>while (true) {}</script>"), std::nullopt, std::nullopt,
                                       chromium));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(previewed.has_value());
  EXPECT_EQ(previewed.error().message(),
            "Headless Chrome could not render the page: the page did not finish loading within 3 seconds.");
  // The endless script keeps the page from loading, so the run must last at least the 3-second
  // limit.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 8s);  // dropped, not closed politely
  // The dropped browser's profile folder is removed as well.
  EXPECT_EQ(profiles(), 0u);
}

TEST_F(RendersTest, OfThreePreviewsAtOnceTwoRunAndTheThirdWaits) {
  if (!has_chromium()) GTEST_SKIP() << "no " << chromium << " on this machine";
  const Renders renders = open();
  // Each page keeps its browser busy for a second and a half before it loads.
  const std::string page = page_with("<script>const end = Date.now() + 1500; while (Date.now() < end) {}</script>");
  // Atomic because the three caller threads update the counts while this thread reads them.
  std::atomic<int> succeeded = 0;
  std::atomic<int> finished = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      // Each thread blocks on its own preview, so all three requests are in flight at once.
      auto previewed = rt_.block_on(renders.preview(page, 400, std::nullopt, chromium));
      if (previewed) ++succeeded;
      ++finished;
    });
  std::size_t most = 0;
  // Samples the profile count every 5ms while the previews run. The highest count seen is taken as
  // the number of browsers that ran together.
  while (finished < 3) {
    most = std::max(most, profiles());
    std::this_thread::sleep_for(5ms);
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(succeeded, 3);
  // The third preview must wait for a slot, yet it still succeeds.
  EXPECT_EQ(most, 2u) << "the browsers that ran at the same time";
}

// ---- Publishing ----

TEST_F(RendersTest, WithoutABrowserAPageIsStoredWithoutHeightsAndNothingIsLogged) {
  const Renders renders = open();
  const std::string page = page_with("<p>Plan</p>");
  // Pairs of requested and expected height: 10 and -5 become 80, and 5000 becomes 2000, while
  // values in between are kept.
  const std::pair<std::int64_t, std::uint32_t> heights[] = {{10, 80},     {-5, 80},     {80, 80},
                                                            {700, 700},   {2000, 2000}, {5000, 2000}};
  std::set<std::string> ids;
  for (const auto& [requested, height] : heights) {
    // The same page is published six times in one thread. The title's surrounding spaces must be
    // trimmed.
    auto published = run(renders.publish("thread/1", page, "  The plan  ", requested, std::nullopt));
    ASSERT_TRUE(published.has_value()) << requested << ": " << published.error().message();
    EXPECT_EQ(published->height, height) << requested;
    EXPECT_EQ(published->title, "The plan");
    EXPECT_FALSE(published->heights.has_value());
    EXPECT_FALSE(bj::parse(::json::write(*published)).as_object().contains("heights"));
    EXPECT_TRUE(is_page_id(published->attachment_id)) << published->attachment_id;
    ids.insert(published->attachment_id);
    const auto stored = read_page(data_.path() / "agent", "thread/1", published->attachment_id);
    ASSERT_TRUE(stored.has_value());
    // The stored bytes are the page as prepare() rewrites it, not the raw text that was sent.
    EXPECT_EQ(std::string(stored->begin(), stored->end()), prepare(page).value());
  }
  // Every publish gets a fresh id, even for identical content.
  EXPECT_EQ(ids.size(), std::size(heights));
  // A missing browser alone must not log a warning.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RendersTest, APageThatCannotBePreparedOrSavedIsNotPublished) {
  const Renders renders = open();
  auto missing = run(renders.publish("t", page_with("<img src=\"/nonexistent/a.png\">"), "x", 300, std::nullopt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "These local images could not be read: /nonexistent/a.png. Use absolute paths to existing image files, or "
            "remove them.");
  // The image check fails before anything is written, so not even the renders folder is made.
  EXPECT_FALSE(fs::exists(data_.path() / "agent" / "renders"));

  fs::create_directories(data_.path() / "agent");
  // A file named renders stands where the folder should be, so saving must fail.
  std::ofstream(data_.path() / "agent" / "renders") << "not a folder";
  auto unsaved = run(renders.publish("t", page_with("<p>x</p>"), "x", 300, std::nullopt));
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error().message(), "The page could not be saved.");
}

TEST_F(RendersTest, APublishedPageIsMeasuredAtEveryWidthNarrowestFirst) {
  if (!has_chromium()) GTEST_SKIP() << "no " << chromium << " on this machine";
  const Renders renders = open();
  // Taller the narrower it is, past the viewport's 800 pixels at every width.
  const std::string page = page_with("<div id=\"d\"></div><script>d.style.height = (2000 - innerWidth) + 'px'</script>");
  auto published = run(renders.publish("thread", page, "Sizes", 400, chromium));
  ASSERT_TRUE(published.has_value()) << published.error().message();
  std::vector<MeasuredHeight> expected;
  // The page sets its height to 2000 minus the viewport width, so at 300 the height is 1700 and at
  // 360 it is 1640.
  for (const std::uint32_t width : chrome::measuring_widths) expected.push_back({width, 2000 - width});
  EXPECT_EQ(published->heights, expected);
  // The pairs must be listed narrowest width first.
  EXPECT_NE(::json::write(*published).find(R"("heights":[[300,1700],[360,1640],)"), std::string::npos);
  EXPECT_TRUE(read_page(data_.path() / "agent", "thread", published->attachment_id).has_value());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RendersTest, AMeasurementThatFailsAtOneWidthGivesNoHeightsAtAll) {
  if (!has_chromium()) GTEST_SKIP() << "no " << chromium << " on this machine";
  const Renders renders = open();
  // At 420 pixels the page makes its own height unreadable.
  const std::string page = page_with(
      "<div style=\"height:900px\"></div><script>if (innerWidth === 420) { const root = document.documentElement;"
      " Object.defineProperty(root, 'scrollHeight', {get: () => 0});"
      " root.getBoundingClientRect = () => ({height: 'tall'}); }</script>");
  // Only the 420px measurement is spoiled, yet the test expects the page stored and published with
  // no heights at all.
  auto published = run(renders.publish("thread", page, "Sizes", 400, chromium));
  ASSERT_TRUE(published.has_value()) << published.error().message();
  EXPECT_FALSE(published->heights.has_value());
  EXPECT_TRUE(read_page(data_.path() / "agent", "thread", published->attachment_id).has_value());
  // Exactly one warning is expected, naming the failure.
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "html render: measuring failed; publishing without heights: the page could not be measured"});
}

TEST_F(RendersTest, APageThatNeverLoadsIsPublishedWithoutHeightsAtTheLimit) {
  if (!has_chromium()) GTEST_SKIP() << "no " << chromium << " on this machine";
  // Only the measuring limit is short, so the endless page stops measuring after 3 seconds while
  // publishing still succeeds.
  const Renders renders = open({.preview_limit = 90s, .measure_limit = 3s});
  const auto began = std::chrono::steady_clock::now();
  auto published = run(renders.publish("thread", page_with("<script>while (true) {}</script>"), "Loop", 400, chromium));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(published.has_value()) << published.error().message();
  EXPECT_FALSE(published->heights.has_value());
  // Well under twice the limit: the browser is dropped at the limit rather than waited for.
  EXPECT_LT(took, 8s);
  EXPECT_EQ(profiles(), 0u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"html render: measuring took too long; publishing without heights"});
}

}  // namespace agent_html_render_renders_test
