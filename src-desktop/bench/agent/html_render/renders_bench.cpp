// The HTML tools' service against bare Chromium, side by side in one run.
//
// (a) Preview: `Renders::preview` of a small page, against a browser started with the same
//     arguments and driven over a plain WebSocket written here: one page, the page as a data URL,
//     its load event, one "Page.captureScreenshot", then "Browser.close" and the exit.
// (b) Render to served: `Renders::publish` of a 200 KB page with two local images, measured at the
//     seven widths, followed by reading the stored page back as the render scheme does; against
//     the same prepared page written to a file and read back, and a bare browser measuring that file
//     at the seven widths, three pages at a time.
// Each iteration is wall time from nothing running to nothing running.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/html_render/capture.hpp"
#include "agent/html_render/chrome.hpp"
#include "agent/html_render/prepare.hpp"
#include "agent/html_render/renders.hpp"
#include "agent/html_render/store.hpp"
#include "os/base64.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

// The same browser binary is given to the renderer's service and to the bare browser, so both
// sides of each comparison start the same executable.
const fs::path chromium = "/usr/bin/chromium";

// A temporary directory owned by one object; copying is deleted so that only one destructor
// removes the tree.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer itself, which is why the pattern is held in a
    // mutable string and its data() is passed.
    path_ = ::mkdtemp(pattern.data());
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // Errors are swallowed because a destructor must not throw; remove_all takes everything beneath,
  // such as browser profiles, images and written pages.
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string small_page() {
  // The page is rebuilt on every call, and the preview benchmarks call it inside their loops, so
  // building it is part of each timed iteration.
  return "<!doctype html><html><head><title>Small</title></head><body><h1>Release notes</h1>"
         "<p>Three fixes and one new command.</p><ul><li>One</li><li>Two</li><li>Three</li></ul></body></html>";
}

// About 200 KB of text and two local images.
std::string large_page(const fs::path& folder) {
  // Each image file is 8 + 30,000 = 30,008 bytes; both are written into `folder` before the img
  // tags name them by absolute path.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(30'000, 'p');
  for (const char* name : {"one.png", "two.png"}) std::ofstream(folder / name, std::ios::binary) << png;
  std::string page = "<!doctype html><html><head><title>Large</title></head><body>";
  page += "<img src=\"" + (folder / "one.png").string() + "\"><img src=\"" + (folder / "two.png").string() + "\">";
  // Paragraphs are added until the page reaches 200,000 bytes; once numbers reach four digits each
  // is about 108 bytes, so the loop runs roughly 1,850 times and stops just past the limit.
  int paragraph = 0;
  while (page.size() < 200'000)
    page += "<p>Paragraph " + std::to_string(++paragraph) +
            ": the quick brown fox jumps over the lazy dog, and the lazy dog takes no notice at all.</p>";
  return page + "</body></html>";
}

// A loopback port where nothing listens: the bare browser's proxy, which no page here needs.
std::uint16_t dead_port() {
  // Binding to port 0 lets the kernel choose a free loopback port; getsockname reads that port
  // back, and closing the socket leaves nothing listening on it.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(s);
  return ntohs(address.sin_port);
}

// A DevTools client over a plain synchronous WebSocket.
class Devtools {
 public:
  explicit Devtools(const std::string& url) : ws_(io_) {
    const std::string rest = url.substr(5);  // after "ws://"
    const std::string host = rest.substr(0, rest.find('/'));
    const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Up to 64 << 20 = 67,108,864 bytes per message, so a whole screenshot can arrive as one
    // base64 reply.
    ws_.read_message_max(64 << 20);
    ws_.handshake(host, rest.substr(host.size()));
  }

  std::uint64_t send(std::string_view method, bj::object params, const std::string& session = {}) {
    // Ids start at 1 and go up by one per command; result() matches replies by the id returned
    // here. With no session the command goes to the browser itself.
    bj::object message{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    ws_.text(true);
    ws_.write(asio::buffer(bj::serialize(message)));
    return id_;
  }

  // The result of command `id`; what arrives before it is kept for later.
  bj::value result(std::uint64_t id) {
    // Held messages are searched first, because an earlier wait may already have read this reply
    // while looking for something else.
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (is_reply(*it, id)) {
        bj::value reply = std::move(*it);
        held_.erase(it);
        return reply.as_object()["result"];
      }
    // Blocks, reading frames one at a time and keeping every unmatched frame (events, other
    // replies) in held_ in arrival order.
    for (;;) {
      bj::value message = next();
      if (is_reply(message, id)) return message.as_object()["result"];
      held_.push_back(std::move(message));
    }
  }

  bj::value call(std::string_view method, bj::object params, const std::string& session = {}) {
    // Sends and waits at once, so it fits only where no other reply needs to be collected in
    // between.
    return result(send(method, std::move(params), session));
  }

  void event(std::string_view method, const std::string& session) {
    // Waits for the first event with this method on this session and drops it, so each call
    // consumes exactly one such event, earliest first.
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (is_event(*it, method, session)) {
        held_.erase(it);
        return;
      }
    for (;;) {
      bj::value message = next();
      if (is_event(message, method, session)) return;
      held_.push_back(std::move(message));
    }
  }

 private:
  static bool is_reply(const bj::value& message, std::uint64_t id) {
    // Events carry no "id", so they never match a reply.
    const auto* found = message.as_object().if_contains("id");
    return found != nullptr && found->to_number<std::uint64_t>() == id;
  }
  static bool is_event(const bj::value& message, std::string_view method, const std::string& session) {
    const bj::object& object = message.as_object();
    const auto* m = object.if_contains("method");
    const auto* s = object.if_contains("sessionId");
    // Both fields must be strings; browser-level events, which lack a sessionId, never match.
    return m != nullptr && s != nullptr && m->is_string() && s->is_string() && m->get_string() == method &&
           s->get_string() == session;
  }
  bj::value next() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return bj::parse(beast::buffers_to_string(buffer.data()));
  }

  // io_ is declared before ws_, so it is built first and destroyed last, outliving the stream that
  // uses it.
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  std::uint64_t id_ = 0;
  std::deque<bj::value> held_;
};

// A browser started with the renderer's own arguments, and its connection.
class BareBrowser {
 public:
  BareBrowser() {
    std::vector<std::string> args = agent::html_render::chrome::launch_args(profile_.path(), dead_port());
    // As root, "--no-sandbox" goes just before the last argument, so whatever launch_args puts
    // last stays last.
    if (::geteuid() == 0) args.insert(args.end() - 1, "--no-sandbox");
    os::Command command(chromium.string());
    command.args(args)
        .std_in(os::Stdio::Null)
        .std_out(os::Stdio::Null)
        .std_err(os::Stdio::Null)
        .own_process_group()
        .kill_on_drop();
    // The process gets its own group, so the destructor can kill the browser together with its
    // helper processes.
    child_.emplace(*command.spawn());
    std::optional<std::string> url;
    // Polls every 10 ms: until the browser has written DevToolsActivePort in the profile,
    // socket_url yields no URL from the file's text.
    while (!url) {
      std::ifstream in(profile_.path() / "DevToolsActivePort");
      std::stringstream text;
      text << in.rdbuf();
      url = agent::html_render::chrome::socket_url(text.str());
      if (!url) std::this_thread::sleep_for(10ms);
    }
    devtools_.emplace(*url);
  }
  BareBrowser(const BareBrowser&) = delete;
  BareBrowser& operator=(const BareBrowser&) = delete;
  ~BareBrowser() {
    // Asks the browser to close, then checks every 5 ms for up to 5 seconds; the wait ends early
    // when the child has ended or has_ended gives no answer. The group is then killed and reaped
    // either way, so nothing outlives an iteration.
    devtools_->send("Browser.close", {});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto ended = child_->has_ended();
      if (!ended || *ended) break;
      std::this_thread::sleep_for(5ms);
    }
    (void)child_->kill_group(SIGKILL);
    (void)child_->try_wait();
  }

  Devtools& devtools() { return *devtools_; }

  // A new page with its load events on, sized `width`.
  std::string open_page(std::uint32_t width) {
    // The page starts blank; flatten makes its commands travel over this same connection tagged
    // with the session id, Page.enable makes load events arrive, and the viewport is set to width
    // by 800 at scale 1.
    const bj::value target = devtools_->call("Target.createTarget", {{"url", "about:blank"}});
    const bj::value attached =
        devtools_->call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}});
    std::string session(attached.at("sessionId").as_string());
    devtools_->call("Page.enable", {}, session);
    devtools_->call("Emulation.setDeviceMetricsOverride",
                    {{"width", width}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}}, session);
    return session;
  }

 private:
  Folder profile_;
  std::optional<os::Child> child_;
  std::optional<Devtools> devtools_;
};

// Uses scrollHeight when content overflows the viewport, otherwise the root element's box height,
// so a short page does not report the 800-pixel window: a 5,000-pixel page reports 5,000.
constexpr const char* height_script =
    "(() => { const root = document.documentElement; return root.scrollHeight > root.clientHeight ? "
    "root.scrollHeight : root.getBoundingClientRect().height; })()";

// ---- (a) A preview ----

void BM_RendersPreview(benchmark::State& state) {
  // The runtime and the service are built once, outside the loop, so each iteration times only the
  // preview call.
  runtime::Runtime runtime;
  Folder data;
  const auto renders = agent::html_render::Renders::open(data.path(), runtime);
  for (auto _ : state) {
    auto previewed = runtime.block_on(renders.preview(small_page(), 800, std::nullopt, chromium));
    // A failed preview stops the benchmark with its error rather than timing failures.
    if (!previewed) {
      state.SkipWithError(previewed.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(previewed->png.size());
  }
}

void BM_BarePreview(benchmark::State& state) {
  // Built once outside the loop; base64 keeps the markup's characters out of URL parsing.
  const std::string url = "data:text/html;base64," + os::base64_encode(small_page());
  for (auto _ : state) {
    // The browser is created inside the loop, so launch, connection and shutdown in the destructor
    // are all timed.
    BareBrowser browser;
    const std::string session = browser.open_page(800);
    browser.devtools().call("Page.navigate", {{"url", url}}, session);
    // The load event may arrive before the navigate reply; it is then held and found here.
    browser.devtools().event("Page.loadEventFired", session);
    const bj::value shot = browser.devtools().call("Page.captureScreenshot", {{"format", "png"}}, session);
    benchmark::DoNotOptimize(shot.at("data").as_string().size());
  }
}

// ---- (b) Render to served ----

void BM_RendersPublishAndServe(benchmark::State& state) {
  runtime::Runtime runtime;
  Folder data;
  const std::string page = large_page(data.path());
  // The measuring limit is lifted: on a busy machine a run may pass 6 seconds, and the page would
  // then be published unmeasured, which is not the work compared here.
  const auto renders = agent::html_render::Renders::open(data.path() / "agent", runtime, {.measure_limit = 60s});
  for (auto _ : state) {
    auto published = runtime.block_on(renders.publish("bench-thread", page, "Large", 600, chromium));
    // A result without heights was published unmeasured, which is not the work compared, so the
    // benchmark stops.
    if (!published || !published->heights) {
      state.SkipWithError(published ? "published without heights" : published.error().message().c_str());
      return;
    }
    // Reads back from the same folder and thread that publish used.
    const auto served = agent::html_render::read_page(data.path() / "agent", "bench-thread", published->attachment_id);
    benchmark::DoNotOptimize(served->size());
  }
}

void BM_BareMeasureAndServe(benchmark::State& state) {
  Folder data;
  // Preparation runs once, before the loop, so only writing, measuring and reading are timed.
  const std::string prepared = *agent::html_render::prepare(large_page(data.path()));
  const fs::path file = data.path() / "page.html";
  for (auto _ : state) {
    {
      std::ofstream out(data.path() / "page.tmp", std::ios::binary);
      out << prepared;
    }
    fs::rename(data.path() / "page.tmp", file);
    BareBrowser browser;
    Devtools& devtools = browser.devtools();
    std::vector<std::uint32_t> heights;
    const auto& widths = agent::html_render::chrome::measuring_widths;
    // Widths go in batches of three; with seven widths the batches are 0–2, 3–5 and 6, the min
    // keeping the last batch to one.
    for (std::size_t first = 0; first < widths.size(); first += 3) {
      std::vector<std::string> sessions;
      for (std::size_t i = first; i < std::min(first + 3, widths.size()); ++i)
        sessions.push_back(browser.open_page(widths[i]));
      std::vector<std::uint64_t> navigations;
      // All navigations of a batch are sent before any is awaited, so the pages load at once;
      // replies and load events are then collected in order, held_ keeping whatever arrives early.
      for (const auto& session : sessions)
        navigations.push_back(devtools.send("Page.navigate", {{"url", "file://" + file.string()}}, session));
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        devtools.result(navigations[i]);
        devtools.event("Page.loadEventFired", sessions[i]);
      }
      for (const auto& session : sessions) {
        const bj::value measured =
            devtools.call("Runtime.evaluate", {{"expression", height_script}, {"returnByValue", true}}, session);
        // Heights are kept in width order, the double truncated to an unsigned 32-bit value.
        heights.push_back(static_cast<std::uint32_t>(measured.at("result").at("value").to_number<double>()));
      }
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream served;
    served << in.rdbuf();
    // Both calls keep the read and the measured heights from being optimized away.
    benchmark::DoNotOptimize(served.str().size());
    benchmark::DoNotOptimize(heights.data());
  }
}

// Fixed iteration counts and real time: the work happens in child processes, which this process's
// CPU time would not include.
BENCHMARK(BM_RendersPreview)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarePreview)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RendersPublishAndServe)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareMeasureAndServe)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
