// Stored agent pages served by their render path, from a real render store in a temporary folder.

#include "window/render.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "agent/html_render/error.hpp"
#include "agent/html_render/store.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"

namespace window_render_test {
namespace {

namespace fs = std::filesystem;
using window::render::percent_decode;
using Bytes = std::vector<std::uint8_t>;

const std::string page_id = "00112233445566778899aabbccddeeff";

TEST(PercentDecode, DecodesEscapesAndKeepsEverythingElse) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"thread-1", "thread-1"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"a+b c", "a+b c"},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"%25", "%"},
      {"", ""},
      {"%", std::nullopt},
      {"a%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%G0", std::nullopt},
      {"%FF", std::nullopt},        // not UTF-8
      {"%C3", std::nullopt},        // a character cut short
      {"%ED%A0%80", std::nullopt},  // a surrogate
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
}

TEST(RenderPath, SplitsAtTheFirstSlashAfterTheLeadingOnes) {
  struct Case {
    std::string_view path;
    std::optional<std::pair<std::string, std::string>> named;
  };
  const Case cases[] = {
      {"/t1/abc.html", std::pair{"t1", "abc"}},
      {"///t1/abc.html", std::pair{"t1", "abc"}},
      {"t1/abc.html", std::pair{"t1", "abc"}},
      {"/a%2Fb/abc.html", std::pair{"a/b", "abc"}},
      {"/t1/x/abc.html", std::pair{"t1", "x/abc"}},   // refused later: not a page id
      {"/t1/%61bc.html", std::pair{"t1", "%61bc"}},   // the page id is never decoded
      {"/t1/.html", std::pair{"t1", ""}},
      {"/t1", std::nullopt},
      {"/", std::nullopt},
      {"/t1/abc.htm", std::nullopt},
      {"/t1/abc.html/", std::nullopt},
      {"/%zz/abc.html", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto named = window::render::parse_render_path(c.path);
    ASSERT_EQ(named.has_value(), c.named.has_value()) << c.path;
    if (named) {
      EXPECT_EQ(named->thread_id, c.named->first) << c.path;
      EXPECT_EQ(named->page_id, c.named->second) << c.path;
    }
  }
}

class RenderPages : public testing::Test {
 protected:

  fs::path store(std::string_view thread, std::string_view id, std::string_view page) {
    const fs::path folder = agent::html_render::render_dir(agent_, thread);
    const fs::path file = folder / (std::string(id) + ".html");
    EXPECT_TRUE(agent::html_render::write_page(folder, file, page));
    return file;
  }

  std::optional<Bytes> get(std::string path) {
    return runtime_.block_on(window::render::html_render_page(runtime_, agent_, check(), std::move(path)));
  }

  window::render::ThreadCheck check() {
    return [this](std::string thread_id) -> boost::asio::awaitable<bool> {
      std::lock_guard lock(mutex_);
      checked_.push_back(thread_id);
      co_return open_threads_.contains(thread_id);
    };
  }

  runtime::Runtime runtime_{{.async_threads = 2, .blocking_threads = 2, .on_task_fault = {}}};
  os_test::TempDir dir_;
  const fs::path agent_ = dir_ / "agent";
  std::mutex mutex_;
  std::set<std::string> open_threads_ = {"thread-1", "a/b"};
  std::vector<std::string> checked_;
};

TEST_F(RenderPages, ServesAStoredPageOfAnOpenThread) {
  store("thread-1", page_id, "<p>one</p>");
  store("a/b", page_id, "<p>slashed</p>");
  EXPECT_EQ(get("/thread-1/" + page_id + ".html"), Bytes({'<', 'p', '>', 'o', 'n', 'e', '<', '/', 'p', '>'}));
  EXPECT_EQ(get("//thread-1/" + page_id + ".html"), get("thread-1/" + page_id + ".html"));
  const auto slashed = get("/a%2Fb/" + page_id + ".html");
  ASSERT_TRUE(slashed);
  EXPECT_EQ(std::string(slashed->begin(), slashed->end()), "<p>slashed</p>");
}

TEST_F(RenderPages, EveryRefusalIsNothing) {
  const fs::path good = store("thread-1", page_id, "good");
  const fs::path folder = good.parent_path();
  store("closed-thread", page_id, "a page of a closed project");
  const std::string link_id(32, 'a');
  fs::create_symlink(good, folder / (link_id + ".html"));
  const std::string fifo_id(32, 'b');
  ASSERT_EQ(::mkfifo((folder / (fifo_id + ".html")).c_str(), 0600), 0);
  const std::string large_id(32, 'c');
  fs::resize_file(store("thread-1", large_id, ""), agent::html_render::max_page_bytes + 1);

  const std::pair<std::string, std::string> cases[] = {
      {"a thread whose project is closed", "/closed-thread/" + page_id + ".html"},
      {"a page swapped for a link", "/thread-1/" + link_id + ".html"},
      {"a FIFO", "/thread-1/" + fifo_id + ".html"},
      {"a page over 16 MiB", "/thread-1/" + large_id + ".html"},
      {"an upper-case id", "/thread-1/00112233445566778899AABBCCDDEEFF.html"},
      {"an id of 31 digits", "/thread-1/" + page_id.substr(1) + ".html"},
      {"an encoded id", "/thread-1/%30" + page_id.substr(1) + ".html"},
      {"an id with a slash", "/thread-1/x/" + page_id + ".html"},
      {"a bad escape in the thread", "/thread%2/" + page_id + ".html"},
      {"a thread that is not UTF-8", "/thread%FF/" + page_id + ".html"},
      {"no page name", "/thread-1"},
      {"another suffix", "/thread-1/" + page_id + ".htm"},
  };
  for (const auto& [name, path] : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get(path), std::nullopt) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << name;
  }
  // The thread is checked before the store is read: a closed project's page never reaches it, and a
  // path that names no page asks about no thread.
  std::lock_guard lock(mutex_);
  EXPECT_EQ(std::count(checked_.begin(), checked_.end(), "closed-thread"), 1);
  EXPECT_EQ(std::count(checked_.begin(), checked_.end(), "thread%2"), 0);
}

}  // namespace
}  // namespace window_render_test
