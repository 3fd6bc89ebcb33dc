// A page capture through the agent services against a bare DevTools call, side by side in one run,
// on the same page of a chat thread's own browser (this machine's Chromium, warm): (a) the whole
// capture path (the page looked up in the browser's page list, a DevTools connection of its own,
// "Page.captureScreenshot", the answer checked and decoded, the PNG saved) and (b) a plain Beast
// WebSocket opened to the page for the one "Page.captureScreenshot" and closed.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "agent/services/agent_services.hpp"
#include "http/client.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_browser.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One thread browser running Chromium on a page of a local server, shared by both benchmarks.
class Page {
 public:
  Page() {
    fs::create_directories(data_ / "agent");
    os_test::write_text(data_ / "agent" / "browser.json", R"({"enabled":true,"executable":"/usr/bin/chromium"})");
    agent::services::AgentServicesOptions options;
    options.browser.resources = fake_browser::fake_tools(data_ / "bin");
    options.browser.extra_args = {"--disable-background-networking", "--disable-component-update", "--disable-sync"};
    agents_.emplace(agent::services::AgentServices::open(data_.path(), "1.0.0", runtime_, std::move(options)));
    const auto started = runtime_.block_on(agents_->thread_browsers.ensure("bench", data_.path()));
    if (!started) return;
    port_ = *agents_->thread_browsers.get("bench")->port();
    site_.route("/", {.body = "<!doctype html><h1>Vantrel</h1><p>A page to capture.</p>",
                      .headers = {{"Content-Type", "text/html"}}});
    const std::string url = site_.base() + "/";
    const http::Request open{.method = http::Method::put,
                             .url = "http://127.0.0.1:" + std::to_string(port_) + "/json/new?" + url};
    (void)http::Client().send(open);
    for (int attempt = 0; attempt < 50 && id_.empty(); ++attempt) {
      const auto listed = runtime_.block_on(agents_->launcher.browser_pages("bench"));
      if (listed)
        for (const auto& page : listed->pages)
          if (page.url == url) id_ = page.id;
      if (id_.empty()) std::this_thread::sleep_for(100ms);
    }
    // A page listed before its first layout has no size yet and cannot be captured: the benchmark
    // measures warm captures, so it waits for the first one that works.
    bool warm = false;
    for (int attempt = 0; attempt < 100 && !id_.empty() && !warm; ++attempt) {
      const auto captured = runtime_.block_on(agents_->launcher.capture_browser_page("bench", id_));
      warm = captured.has_value();
      if (warm)
        fs::remove(captured->path);
      else
        std::this_thread::sleep_for(100ms);
    }
    if (!warm) id_.clear();
  }
  ~Page() {
    if (agents_) runtime_.block_on(agents_->stop_browser());
  }

  bool ready() const { return !id_.empty(); }
  std::uint16_t port() const { return port_; }
  const std::string& id() const { return id_; }
  const agent::services::AgentServices& agents() const { return *agents_; }
  runtime::Runtime& runtime() { return runtime_; }

 private:
  os_test::TempDir data_;
  runtime::Runtime runtime_;
  test_support::FakeHttpServer site_;
  std::optional<agent::services::AgentServices> agents_;
  std::uint16_t port_ = 0;
  std::string id_;
};

Page& page() {
  static Page shared;
  return shared;
}

void BM_AgentsCapture(benchmark::State& state) {
  Page& shared = page();
  if (!shared.ready()) {
    state.SkipWithError("no Chromium page");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto captured = shared.runtime().block_on(shared.agents().launcher.capture_browser_page("bench", shared.id()));
    if (!captured) {
      state.SkipWithError(captured.error().message().c_str());
      return;
    }
    bytes = captured->data.size();
    fs::remove(captured->path);
  }
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}

void BM_RawWebSocketCapture(benchmark::State& state) {
  Page& shared = page();
  if (!shared.ready()) {
    state.SkipWithError("no Chromium page");
    return;
  }
  const std::string command =
      R"({"id":1,"method":"Page.captureScreenshot","params":{"format":"png","captureBeyondViewport":true}})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> socket(io);
    socket.next_layer().connect({asio::ip::address_v4::loopback(), shared.port()});
    socket.read_message_max(64 * 1024 * 1024);
    socket.handshake("127.0.0.1:" + std::to_string(shared.port()), "/devtools/page/" + shared.id());
    socket.write(asio::buffer(command));
    beast::flat_buffer buffer;
    // Events may come first; the reply carries the command's id.
    for (;;) {
      buffer.clear();
      socket.read(buffer);
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (text.starts_with(R"({"id":1,)")) {
        bytes = text.size();
        break;
      }
    }
    socket.close(beast::websocket::close_code::normal);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_AgentsCapture)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawWebSocketCapture)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
