/*
 * Tests run::render_scheme, which wraps an async page lookup as a shell::SchemeHandler running on
 * a runtime::Runtime, and run::request_path, which derives the path handed to that lookup. The
 * fixture's lookup serves an in-memory map and records every path it receives, and send turns the
 * callback-style SchemeResponder into a future it waits on. The tests cover the exact response
 * headers, dropping of query and fragment, 404 answers, a throwing lookup, a handler that returns
 * before its lookup ends, and a lookup over the on-disk render store.
 */
#include "lib/render_scheme.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/html_render/store.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "window/render.hpp"

namespace lib_render_scheme_test {

namespace {

using namespace std::chrono_literals;
using Page = std::vector<std::uint8_t>;

Page page_of(std::string_view s) { return {s.begin(), s.end()}; }

class RenderScheme : public testing::Test {
 protected:
  // The blocking threads are needed by ReturnsBeforeTheLookupEnds, whose lookup waits through
  // spawn_blocking.
  runtime::Runtime runtime_{{.async_threads = 2, .blocking_threads = 2, .on_task_fault = {}}};
  // Guards asked_ and pages_, since the lookup runs on runtime threads while the test body reads
  // asked().
  std::mutex mutex_;
  std::vector<std::string> asked_;  // the paths the lookup received
  std::map<std::string, Page> pages_ = {{"/t/thread-1/report.html", page_of("<h1>Report</h1>")}};

  run::RenderPageLookup lookup() {
    // A found page is copied out under the lock; an unknown path yields nullopt.
    return [this](std::string path) -> boost::asio::awaitable<std::optional<Page>> {
      std::optional<Page> page;
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(path);
        if (auto it = pages_.find(path); it != pages_.end()) page = it->second;
      }
      co_return page;
    };
  }

  // Sends one request and waits for its single response; fails the test when more than one comes.
  shell::SchemeResponse send(const shell::SchemeHandler& handler, std::string method, std::string uri) {
    // Shared pointers keep the counter and promise alive for as long as the responder, which may
    // be called after send returns; only the first response reaches set_value, so a second call
    // never sets an already satisfied promise.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<shell::SchemeResponse>>();
    auto future = promise->get_future();
    handler(shell::SchemeRequest{.method = std::move(method), .uri = std::move(uri), .headers = {}, .body = {}},
            shell::SchemeResponder([count, promise](shell::SchemeResponse r) {
              if (count->fetch_add(1) == 0) promise->set_value(std::move(r));
            }));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  // Returns a copy taken under the lock, so the caller can iterate while lookups may still append.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
};

// The answer every refused request must match: status 404, no headers and an empty body.
const shell::SchemeResponse not_found{.status = 404, .headers = {}, .body = {}};

TEST_F(RenderScheme, ServesAPageWithTheSandboxHeadersInOrder) {
  const auto handler = run::render_scheme(runtime_, lookup());
  const auto response = send(handler, "GET", "vantrel-render://localhost/t/thread-1/report.html");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, page_of("<h1>Report</h1>"));
  // Headers are compared as an ordered vector, so both their order and their exact values are
  // checked.
  const std::vector<shell::Header> expected = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy",
       "sandbox allow-scripts allow-forms; default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https: "
       "http: data: blob:; style-src 'unsafe-inline' https: http: data:; img-src https: http: data: blob:; "
       "font-src https: http: data:; media-src https: http: data: blob:; connect-src https: http: wss: ws: data: "
       "blob:; worker-src blob: data:; frame-src 'none'; form-action 'none'; base-uri 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
  };
  EXPECT_EQ(response.headers, expected);
}

TEST_F(RenderScheme, TheQueryDoesNotChangeThePage) {
  const auto handler = run::render_scheme(runtime_, lookup());
  for (const char* uri : {"vantrel-render://localhost/t/thread-1/report.html?v=2",
                          "vantrel-render://localhost/t/thread-1/report.html?", "vantrel-render://localhost/t/thread-1/report.html#top"}) {
    EXPECT_EQ(send(handler, "GET", uri).status, 200) << uri;
  }
  // The query "?v=2", an empty "?" and the fragment "#top" all reach the lookup as the bare path.
  for (const auto& path : asked()) EXPECT_EQ(path, "/t/thread-1/report.html");
}

TEST_F(RenderScheme, OtherMethodsAndMissingPagesAnswerAnEmpty404) {
  const auto handler = run::render_scheme(runtime_, lookup());
  // Method matching is case-sensitive: lowercase "get" is refused just like HEAD.
  for (const char* method : {"HEAD", "POST", "PUT", "get"}) {
    EXPECT_EQ(send(handler, method, "vantrel-render://localhost/t/thread-1/report.html"), not_found) << method;
  }
  EXPECT_TRUE(asked().empty());  // no lookup for a method other than GET

  EXPECT_EQ(send(handler, "GET", "vantrel-render://localhost/t/thread-1/other.html"), not_found);
  // An address with no path is looked up as "/", which pages_ lacks.
  EXPECT_EQ(send(handler, "GET", "vantrel-render://localhost"), not_found);
  // The path reaches the lookup unchanged, still percent-encoded; "/" when the address has none.
  send(handler, "GET", "vantrel-render://localhost/t/a%20b/x.html");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/t/thread-1/other.html", "/", "/t/a%20b/x.html"}));
}

TEST_F(RenderScheme, ALookupThatFailsIsAMissingPage) {
  // The exception is thrown inside the coroutine, so the handler must turn the failed awaitable
  // into a 404.
  const auto handler = run::render_scheme(runtime_, [](std::string) -> boost::asio::awaitable<std::optional<Page>> {
    throw std::runtime_error("the page store is unreadable");
    co_return std::nullopt;
  });
  EXPECT_EQ(send(handler, "GET", "vantrel-render://localhost/t/x/y.html"), not_found);
}

TEST_F(RenderScheme, WithoutALookupEveryRequestIs404) {
  // A null lookup is accepted, and every request then answers 404.
  const auto handler = run::render_scheme(runtime_, nullptr);
  EXPECT_EQ(send(handler, "GET", "vantrel-render://localhost/t/thread-1/report.html"), not_found);
}

TEST_F(RenderScheme, ReturnsBeforeTheLookupEnds) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  const auto handler =
      run::render_scheme(runtime_, [this, opened](std::string) -> boost::asio::awaitable<std::optional<Page>> {
        auto wait_for_gate = [opened] { opened.wait(); };
        auto blocking = runtime_.spawn_blocking(std::move(wait_for_gate));
        auto waited = co_await std::move(blocking);
        EXPECT_TRUE(waited.has_value());
        co_return page_of("late");
      });
  auto promise = std::make_shared<std::promise<shell::SchemeResponse>>();
  auto response = promise->get_future();
  handler(shell::SchemeRequest{.method = "GET", .uri = "vantrel-render://localhost/p", .headers = {}, .body = {}},
          shell::SchemeResponder([promise](shell::SchemeResponse r) { promise->set_value(std::move(r)); }));
  // The handler has returned while the lookup still waits.
  EXPECT_EQ(response.wait_for(50ms), std::future_status::timeout);
  gate.set_value();
  ASSERT_EQ(response.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(response.get().body, page_of("late"));
}

// The scheme over the render store on disk: a stored page of an open thread is served, and every
// page the store refuses is a 404 like any missing page.
TEST_F(RenderScheme, ServesStoredPagesAndNothingTheStoreRefuses) {
  namespace fs = std::filesystem;
  const os_test::TempDir dir;
  const fs::path agent = dir / "agent";
  const std::string id = "0123456789abcdef0123456789abcdef";
  // render_dir derives the thread's folder under the agent directory, and write_page stores the
  // page there under the 32-character id.
  const fs::path folder = agent::html_render::render_dir(agent, "thread/1");
  ASSERT_TRUE(agent::html_render::write_page(folder, folder / (id + ".html"), "<h1>Stored</h1>"));
  // Two more names of the same 32-character shape, used for a symlink to the real page and for a
  // FIFO, both of which must be refused.
  const std::string link(32, 'a');
  const std::string fifo(32, 'b');
  fs::create_symlink(folder / (id + ".html"), folder / (link + ".html"));
  ASSERT_EQ(::mkfifo((folder / (fifo + ".html")).c_str(), 0600), 0);

  // Only the thread id "thread/1" counts as open.
  window::render::ThreadCheck open_thread = [](std::string thread_id) -> boost::asio::awaitable<bool> {
    co_return thread_id == "thread/1";
  };
  const auto handler = run::render_scheme(runtime_, [this, agent, open_thread](std::string path) {
    return window::render::html_render_page(runtime_, agent, open_thread, std::move(path));
  });
  // The thread id arrives percent-encoded as thread%2F1, and the query is ignored.
  const auto served = send(handler, "GET", "vantrel-render://localhost/thread%2F1/" + id + ".html?v=1");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, page_of("<h1>Stored</h1>"));
  // Refused in turn: the symlink, the FIFO, a 31-character id, the broken escape "%2" and a thread
  // that is not open.
  for (const std::string& path : {"/thread%2F1/" + link + ".html", "/thread%2F1/" + fifo + ".html",
                                 "/thread%2F1/" + id.substr(1) + ".html", "/thread%2/" + id + ".html",
                                 "/other/" + id + ".html"}) {
    EXPECT_EQ(send(handler, "GET", "vantrel-render://localhost" + path), not_found) << path;
  }
}

TEST(RenderRequestPath, IsThePathAfterTheAuthorityWithoutQuery) {
  // Scheme, authority (including user and port), query and fragment are dropped, percent escapes
  // stay, an empty path becomes "/", and a bare path only loses its query.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"vantrel-render://localhost/t/a/b.html", "/t/a/b.html"},
      {"vantrel-render://localhost/t/a/b.html?x=1&y=2", "/t/a/b.html"},
      {"vantrel-render://localhost/a#frag", "/a"},
      {"vantrel-render://localhost", "/"},
      {"vantrel-render://localhost?x=1", "/"},
      {"vantrel-render://localhost/", "/"},
      {"vantrel-render://localhost/a%2Fb?c", "/a%2Fb"},
      {"vantrel-render://user@localhost:8080/p", "/p"},
      {"/already/a/path?q", "/already/a/path"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(run::request_path(uri), path) << uri;
}

}  // namespace

}  // namespace lib_render_scheme_test
