/*
 * Runs a private headless browser and answers its DevTools traffic for the pages opened in it.
 * `launch` builds a `State` holding the temporary profile, the proxy, the browser child and the
 * connection, then spawns `pump_events`, which feeds each event through `handle_event` into the
 * shared `Pages` table. The page operations and the event task meet only in that table, under its
 * lock. A page must be opened with `open_page` before `load`, which arms a load signal that the
 * event task fires, and `screenshot` takes the height that `load` measured. Load signals and
 * removed page states are moved out of the table and released only after the lock is let go.
 */
#include "agent/html_render/chrome.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/cdp/cdp.hpp"
#include "agent/html_render/proxy.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "os/base64.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"

namespace agent::html_render::chrome {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace lenient = base::lenient;
using asio::awaitable;

namespace {

// ---- Paused requests ----

void post(cdp::Cdp& cdp, const std::string& session, std::string_view method, json::object params) {
  // A connection that has closed takes nothing more: the answer is dropped with it.
  (void)cdp.post(session, method, std::move(params));
}

// Ends a paused request as a failed network load with the AccessDenied reason, rather than with
// any response.
void refuse(cdp::Cdp& cdp, const std::string& session, const json::string& request_id) {
  post(cdp, session, "Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "AccessDenied"}});
}

// Decides each intercepted request in this order: the page address while a body is held, the icon,
// an outside document in another frame, and a refusal for everything else. A request without a
// request id is left unanswered.
void answer_request(cdp::Cdp& cdp, const std::string& session, const PageState& page, const json::value& params) {
  const json::string* request_id = lenient::text_of(params, "requestId");
  if (request_id == nullptr) return;
  std::string_view url = lenient::string_of(lenient::member(params, "request"), "url");
  // The fragment is stripped so that `page_url` followed by "#top" still matches the page address.
  url = url.substr(0, url.find('#'));

  // The body is already Base64, which is the form Fetch.fulfillRequest takes. Before `load` stores
  // a body, this branch is skipped and the request ends in the refusal below.
  if (url == page_url && page.body) {
    post(cdp, session, "Fetch.fulfillRequest",
         {{"requestId", *request_id},
          {"responseCode", 200},
          {"responseHeaders", json::array{json::object{{"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}}}},
          {"body", *page.body}});
    return;
  }
  // An empty 204 answers the icon that the browser asks for on its own, so that request neither
  // reaches the network nor shows as a failed load.
  if (url == icon_url) {
    post(cdp, session, "Fetch.fulfillRequest", {{"requestId", *request_id}, {"responseCode", 204}, {"body", ""}});
    return;
  }
  // Only pseudo-host requests and documents are paused (see `page_setup`), so a non-document here
  // is a pseudo-host subresource and is refused below.
  const bool document = lenient::is_text(lenient::member(params, "resourceType"), "Document");
  // The page itself goes nowhere else (a script's navigation, a reload once no body is held), and
  // no frame shows anything else of the pseudo host; a frame of an outside address loads through
  // the proxy.
  if (document && !lenient::is_text(lenient::member(params, "frameId"), page.main_frame) &&
      !url.starts_with(page_origin)) {
    // The request goes on unchanged, through the proxy named on the command line.
    post(cdp, session, "Fetch.continueRequest", {{"requestId", *request_id}});
    return;
  }
  refuse(cdp, session, *request_id);
}

// ---- Console ----

std::optional<std::string> console_level(std::string_view type) {
  // Each plain output call of the console API counts as "log". Types not listed here, such as
  // "clear", yield no message.
  for (const char* log : {"log", "dir", "debug", "table", "trace", "dirxml"})
    if (type == log) return "log";
  if (type == "info") return "info";
  if (type == "warning") return "warning";
  if (type == "error" || type == "assert") return "error";
  return std::nullopt;
}

// Turns one DevTools event into a console message. It gives none when the event is of another kind
// or lacks what it needs.
std::optional<ConsoleMessage> console_message(std::string_view method, const json::value& params) {
  // The browser's own report of the icon request is no message of the page.
  if (lenient::is_text(lenient::find(params, "/entry/url"), icon_url)) return std::nullopt;
  if (method == "Runtime.consoleAPICalled") {
    auto level = console_level(lenient::string_of(params, "type"));
    const json::array* args = lenient::array_of(params, "args");
    if (!level || args == nullptr) return std::nullopt;
    std::string text;
    for (const auto& arg : *args) {
      // Arguments are joined by single spaces, so console.log("a", true) gives "a true".
      if (&arg != &args->front()) text += ' ';
      text += remote_object_text(arg);
    }
    return ConsoleMessage{std::move(*level), std::move(text)};
  }
  if (method == "Runtime.exceptionThrown") {
    const json::value* details = lenient::member(params, "exceptionDetails");
    // The thrown value's description is preferred over the details' own text.
    if (const json::string* description = lenient::text_of(lenient::member(details, "exception"), "description"))
      return ConsoleMessage{"error", std::string(*description)};
    if (const json::string* text = lenient::text_of(details, "text")) return ConsoleMessage{"error", std::string(*text)};
    return std::nullopt;
  }
  if (method == "Log.entryAdded") {
    const json::value* entry = lenient::member(params, "entry");
    const std::string_view level = lenient::string_of(entry, "level");
    const json::string* text = lenient::text_of(entry, "text");
    // Browser log entries below warning level are left out. When the entry names a URL, that URL
    // is appended after a space.
    if ((level != "warning" && level != "error") || text == nullptr) return std::nullopt;
    std::string message(*text);
    if (const std::string_view url = lenient::string_of(entry, "url"); !url.empty()) {
      message += ' ';
      message += url;
    }
    return ConsoleMessage{std::string(level), std::move(message)};
  }
  return std::nullopt;
}

void keep(PageState& page, ConsoleMessage message) {
  // Once 20 messages are kept, later ones are only counted, for the closing warning of
  // `console_of`.
  if (page.console.size() >= console_limit) {
    ++page.omitted;
    return;
  }
  std::string& text = message.text;
  // The internal page address is shortened to "page.html". The search resumes 9 characters on,
  // which is the length of that replacement, so the inserted text is never searched again.
  for (std::size_t at = text.find(page_url); at != std::string::npos; at = text.find(page_url, at + 9))
    text.replace(at, page_url.size(), "page.html");
  // A text longer than the limit of 500 is cut by `base::first_chars` and marked with an ellipsis.
  if (const std::string_view kept = base::first_chars(text, console_text_limit); kept.size() < text.size())
    text = std::string(kept) + "…";
  page.console.push_back(std::move(message));
}

}  // namespace

// The last argument opens a blank tab, and `launch` inserts "--no-sandbox" just before it, so it
// must stay last. Port 0 lets the browser choose its debugging port and write it to the profile's
// DevToolsActivePort file, which `socket_url` reads. "<-loopback>" removes the implicit loopback
// bypass, so loopback addresses also go through the proxy.
std::vector<std::string> launch_args(const fs::path& profile, std::uint16_t proxy_port) {
  return {"--headless=new",
          "--remote-debugging-port=0",
          "--user-data-dir=" + profile.string(),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-search-engine-choice-screen",
          "--use-mock-keychain",
          "--disable-gpu",
          "--hide-scrollbars",
          "--mute-audio",
          "--disable-extensions",
          "--disable-sync",
          "--disable-background-networking",
          "--disable-component-update",
          "--block-new-web-contents",
          "--proxy-server=socks5://127.0.0.1:" + std::to_string(proxy_port),
          "--proxy-bypass-list=<-loopback>",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
          "about:blank"};
}

std::optional<std::string> socket_url(std::string_view port_file) {
  const auto line_end = port_file.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  auto line = [](std::string_view text) {
    if (text.ends_with('\r')) text.remove_suffix(1);
    return base::trim_ascii(text);
  };
  std::string_view port_text = line(port_file.substr(0, line_end));
  // std::from_chars accepts no leading plus sign, so one is skipped here first.
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  std::uint32_t port = 0;
  // Text after the digits is rejected ("9222x" fails), and 32 bits let "70000" be read and then
  // refused by the range check.
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535)
    return std::nullopt;
  std::string_view rest = port_file.substr(line_end + 1);
  // The second line needs no trailing newline, because a missing one makes find return npos and
  // the whole rest is kept.
  const std::string_view path = line(rest.substr(0, rest.find('\n')));
  if (!path.starts_with("/devtools/browser/")) return std::nullopt;
  return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// The page is encoded once here, so every interception that serves the page shares the same text.
PageBody page_body(std::string_view page) { return std::make_shared<const std::string>(os::base64_encode(page)); }

// Takes the first of these: a string value, the description, any other non-null value serialized
// as JSON, or the bare type. A boolean true with no description therefore gives "true", and a
// remote object of type "undefined" gives "undefined".
std::string remote_object_text(const json::value& argument) {
  if (const json::string* value = lenient::text_of(argument, "value")) return std::string(*value);
  if (const json::string* description = lenient::text_of(argument, "description")) return std::string(*description);
  if (const json::value* value = lenient::member(argument, "value"); value != nullptr && !value->is_null())
    return json::serialize(*value);
  if (const json::string* type = lenient::text_of(argument, "type")) return std::string(*type);
  return {};
}

// Events without a session are browser-wide and are ignored, and so are events of sessions not in
// the table.
void handle_event(cdp::Cdp& cdp, Pages& pages, const json::value& event) {
  const json::string* method = lenient::text_of(event, "method");
  const json::string* session = lenient::text_of(event, "sessionId");
  if (method == nullptr || session == nullptr) return;
  const json::value& params = lenient::at(event, "params");
  const std::string session_id(*session);
  // The load sender is taken out under the lock and fired after the lock is released. The exchange
  // leaves none behind, so a later load event fires nothing until `load` arms a new one.
  std::optional<runtime::Oneshot<bool>::Sender> loaded;
  pages.with([&](auto& table) {
    const auto it = table.find(session_id);
    if (it == table.end()) return;
    PageState& page = it->second;
    if (*method == "Page.loadEventFired") {
      loaded = std::exchange(page.load_signal, std::nullopt);
    } else if (*method == "Fetch.requestPaused") {
      answer_request(cdp, session_id, page, params);
    } else if (auto message = console_message(*method, params)) {
      keep(page, std::move(*message));
    }
  });
  if (loaded) loaded->send(true);
}

// Copies the kept messages under the lock and adds the count warning outside it. An unknown
// session gives an empty list.
std::vector<ConsoleMessage> console_of(Pages& pages, const std::string& session_id) {
  std::vector<ConsoleMessage> out;
  std::uint64_t omitted = 0;
  pages.with([&](auto& table) {
    const auto it = table.find(session_id);
    if (it == table.end()) return;
    out = it->second.console;
    omitted = it->second.omitted;
  });
  // For example, 3 dropped messages end the list with "3 more console messages were omitted."
  if (omitted != 0) out.push_back({"warning", std::to_string(omitted) + " more console messages were omitted."});
  return out;
}

// ---- The instance ----

namespace {

// The profile folder, removed with everything in it when the instance goes.
struct Profile {
  fs::path path;
  Profile() = default;
  explicit Profile(fs::path p) : path(std::move(p)) {}
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  // Errors while deleting are ignored, and an empty path, as in a default Profile, deletes
  // nothing.
  ~Profile() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Reads the whole file as bytes. A file that cannot be opened, such as one not yet written, gives
// none.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Hands every event to `handle_event` in arrival order; when the events end (the connection's
// reader stopped), every load still awaited fails instead of waiting on.
awaitable<void> pump_events(std::weak_ptr<cdp::Cdp> connection, std::shared_ptr<Pages> pages,
                            cdp::EventQueue events) {
  for (;;) {
    std::optional<json::value> event = co_await events.next();
    if (!event) break;
    // Once the instance has dropped its connection, the remaining events are left unhandled.
    const std::shared_ptr<cdp::Cdp> cdp = connection.lock();
    if (!cdp) break;
    handle_event(*cdp, *pages, *event);
  }
  // The senders are moved out under the lock and destroyed as the coroutine returns, after the
  // lock is released, which ends each awaiting `load` with its error.
  std::vector<runtime::Oneshot<bool>::Sender> dropped;
  pages->with([&](auto& table) {
    for (auto& [session, page] : table)
      if (page.load_signal) dropped.push_back(*std::exchange(page.load_signal, std::nullopt));
  });
}

// Prefers the system's text for an error number. A missing executable reported without a number
// gets the text of ENOENT.
std::string os_description(const os::ProcessError& error) {
  if (error.code != 0) return std::strerror(error.code);
  if (error.kind == os::ProcessError::Kind::NotFound) return std::strerror(ENOENT);
  return error.message();
}

}  // namespace

// The commands that prepare a new page, in order.
static std::vector<std::pair<std::string, json::value>> page_setup(std::uint32_t width) {
  const std::string fetch_pattern = std::string(page_origin) + "*";
  std::vector<std::pair<std::string, json::value>> setup;
  setup.emplace_back("Page.enable", json::object());
  setup.emplace_back("Runtime.enable", json::object());
  setup.emplace_back("Log.enable", json::object());
  // Removed in each new document, so the page's scripts find no WebRTC peer connection
  // constructors.
  setup.emplace_back("Page.addScriptToEvaluateOnNewDocument",
                     json::object{{"source", "delete window.RTCPeerConnection; delete window.webkitRTCPeerConnection;"},
                                  {"runImmediately", true}});
  // Pauses every request to the pseudo host and every document request anywhere, and
  // `answer_request` decides each of them.
  setup.emplace_back("Fetch.enable",
                     json::object{{"patterns", json::array{json::object{{"urlPattern", fetch_pattern}},
                                                           json::object{{"urlPattern", "*"}, {"resourceType", "Document"}}}}});
  // The width comes from the caller. The 800-pixel height is only the viewport, since `load`
  // measures the full height and `screenshot` captures beyond it.
  setup.emplace_back("Emulation.setDeviceMetricsOverride",
                     json::object{{"width", width}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}});
  return setup;
}

// Members are released in reverse order: the connection, the pages, the child (killed on drop),
// the proxy, then the profile. The browser's whole group is killed before any of that, while its
// leader is unreaped.
struct Headless::State {
  Profile profile;
  std::optional<proxy::Proxy> proxy;
  std::optional<os::Child> child;
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
  std::shared_ptr<cdp::Cdp> cdp;
  HeadlessTimings timings;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { kill_group(); }

  // The browser's process group, only while its leader is not reaped: until then no other process
  // can have that group id.
  void kill_group() {
    if (child && !child->status()) (void)child->kill_group(SIGKILL);
  }
};

Headless::Headless(std::unique_ptr<State> state) : state_(std::move(state)) {}
Headless::Headless(Headless&&) noexcept = default;
Headless& Headless::operator=(Headless&&) noexcept = default;
Headless::~Headless() = default;

const fs::path& Headless::profile() const { return state_->profile.path; }

// Each early return drops `state`, whose destructor kills any started browser group, stops the
// proxy and removes the profile, so a failed launch leaves nothing running or on disk.
awaitable<std::expected<Headless, std::string>> Headless::launch(fs::path executable, HeadlessTimings timings) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_unique<State>();
  state->timings = timings;

  std::error_code ec;
  // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates that folder.
  std::string pattern = (fs::temp_directory_path(ec) / "vantrel-html-preview-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) co_return std::unexpected("a temporary directory could not be created");
  state->profile.path = pattern;

  auto proxy = proxy::start(executor);
  if (!proxy) co_return std::unexpected("the preview proxy could not start");
  state->proxy.emplace(std::move(*proxy));

  std::vector<std::string> args = launch_args(state->profile.path, state->proxy->port());
  // The browser refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.insert(args.end() - 1, "--no-sandbox");
  os::Command command(executable.string());
  // The browser gets its own process group so that `kill_group` also reaches its helper processes,
  // and all of its output is discarded.
  command.args(args)
      .std_in(os::Stdio::Null)
      .std_out(os::Stdio::Null)
      .std_err(os::Stdio::Null)
      .own_process_group()
      .kill_on_drop();
  auto child = command.spawn();
  if (!child) co_return std::unexpected("the browser could not be started: " + os_description(child.error()));
  state->child.emplace(std::move(*child));

  // Polls for the port file until the deadline (by default every 100 ms for up to 10 seconds) and
  // stops early if the browser has ended.
  const auto deadline = std::chrono::steady_clock::now() + timings.port_file_deadline;
  const fs::path port_file = state->profile.path / "DevToolsActivePort";
  std::string url;
  for (;;) {
    // has_ended checks without reaping. The group is killed before try_wait reaps the leader,
    // because until then no other process can hold its group id.
    if (const auto ended = state->child->has_ended(); ended && *ended) {
      state->kill_group();
      const auto status = state->child->try_wait();
      const std::string how = status && *status ? (*status)->text() : std::string("unknown status");
      co_return std::unexpected("the browser exited during startup (" + how + ")");
    }
    // A half-written file parses to none and is read again on the next round.
    if (const auto text = read_small_file(port_file))
      if (auto found = socket_url(*text)) {
        url = std::move(*found);
        break;
      }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected("the browser did not open its debugging port in time");
    co_await runtime::sleep(timings.port_file_poll);
  }

  // The connection comes with its queue of events, which the spawned task drains. The task keeps
  // the page table alive but holds only a weak link to the connection.
  auto opened = co_await cdp::Cdp::connect_with_events(url);
  if (!opened) co_return std::unexpected(std::move(opened.error().text));
  state->cdp = std::move(opened->first);
  asio::co_spawn(executor, pump_events(state->cdp, state->pages, std::move(opened->second)), asio::detached);
  co_return Headless(std::move(state));
}

awaitable<std::expected<json::value, std::string>> Headless::call(const HeadlessPage& page, std::string method,
                                                                   json::value params) {
  std::expected<json::value, cdp::Error> result =
      co_await state_->cdp->call_in(page.session_id, method, std::move(params));
  if (!result) co_return std::unexpected(method + " failed: " + result.error().text);
  co_return std::move(*result);
}

// Creates a blank target and attaches to it with flatten on, so the page's commands and events
// travel on the browser connection under its session id.
awaitable<std::expected<HeadlessPage, std::string>> Headless::open_page(std::uint32_t width) {
  State& s = *state_;
  json::value blank = json::object{{"url", "about:blank"}};
  std::expected<json::value, cdp::Error> created = co_await s.cdp->call("Target.createTarget", std::move(blank));
  if (!created) co_return std::unexpected(std::move(created.error().text));
  const json::string* target = lenient::text_of(*created, "targetId");
  if (target == nullptr) co_return std::unexpected("the browser opened no page");
  HeadlessPage page{.target_id = std::string(*target), .width = width};

  json::value attach = json::object{{"targetId", page.target_id}, {"flatten", true}};
  std::expected<json::value, cdp::Error> attached = co_await s.cdp->call("Target.attachToTarget", std::move(attach));
  if (!attached) co_return std::unexpected(std::move(attached.error().text));
  const json::string* session = lenient::text_of(*attached, "sessionId");
  if (session == nullptr) co_return std::unexpected("the browser attached no page");
  page.session_id = std::string(*session);

  // The page enters the table before setup, so the events caused by enabling the domains already
  // find it. A state left under the same session id is moved out and destroyed only after the lock
  // is released.
  std::optional<PageState> replaced;
  s.pages->with([&](auto& table) {
    PageState fresh;
    fresh.main_frame = page.target_id;
    auto [it, inserted] = table.try_emplace(page.session_id);
    if (!inserted) replaced.emplace(std::move(it->second));
    it->second = std::move(fresh);
  });

  const std::vector<std::pair<std::string, json::value>> setup = page_setup(width);
  // Setup stops at the first failed command, and the error names that command.
  for (const auto& [method, params] : setup) {
    std::expected<json::value, std::string> done = co_await call(page, method, params);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return page;
}

awaitable<std::expected<std::uint32_t, std::string>> Headless::load(const HeadlessPage& page, PageBody body,
                                                                    std::string fragment) {
  // The signal is armed before navigating, so a load event that arrives during Page.navigate is
  // not missed. An earlier signal is replaced and released outside the lock, which fails a `load`
  // still waiting on it.
  auto signal = runtime::make_oneshot<bool>();
  std::optional<runtime::Oneshot<bool>::Sender> earlier;
  const bool found = state_->pages->with([&](auto& table) {
    const auto it = table.find(page.session_id);
    if (it == table.end()) return false;
    it->second.body = std::move(body);
    earlier = std::exchange(it->second.load_signal, std::move(signal.first));
    return true;
  });
  earlier.reset();
  if (!found) co_return std::unexpected("the page closed");

  // The fragment follows the page address, and `answer_request` strips it again, so every fragment
  // is served the same body.
  json::value navigation = json::object{{"url", std::string(page_url) + fragment}};
  std::expected<json::value, std::string> navigated = co_await call(page, "Page.navigate", std::move(navigation));
  if (!navigated) co_return std::unexpected(std::move(navigated.error()));
  // A non-empty errorText means the navigation itself failed, for example because its request was
  // refused.
  if (!lenient::string_of(*navigated, "errorText").empty()) co_return std::unexpected("the page could not be opened");

  // Fails when the sender was dropped without firing, as when the event task ends or the page is
  // closed.
  std::expected<bool, runtime::Closed> loaded = co_await signal.second.receive();
  if (!loaded) co_return std::unexpected("the browser exited unexpectedly");

  // Waits for web fonts and then two animation frames before the height is measured.
  json::value settle = json::object{{"expression",
                                     "document.fonts.ready.then(() => new Promise((resolve) => requestAnimationFrame(() => "
                                     "requestAnimationFrame(() => resolve(true)))))"},
                                    {"awaitPromise", true}};
  std::expected<json::value, std::string> settled = co_await call(page, "Runtime.evaluate", std::move(settle));
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  // Takes scrollHeight when the document overflows its viewport. Otherwise it takes the root's own
  // box height, which can be smaller than the viewport.
  json::value measure = json::object{{"expression",
                                      "(() => { const root = document.documentElement; return root.scrollHeight > "
                                      "root.clientHeight ? root.scrollHeight : root.getBoundingClientRect().height; })()"},
                                     {"returnByValue", true}};
  std::expected<json::value, std::string> measured = co_await call(page, "Runtime.evaluate", std::move(measure));
  if (!measured) co_return std::unexpected(std::move(measured.error()));
  const json::value* value = lenient::find(*measured, "/result/value");
  if (value == nullptr || !value->is_number()) co_return std::unexpected("the page could not be measured");
  const double height = value->to_number<double>();
  if (!std::isfinite(height)) co_return std::unexpected("the page could not be measured");
  // Negative heights count as 0 and fractions round up, so 1234.2 gives 1235. Any value at or
  // above the 32-bit maximum is held at that maximum.
  const double whole = std::ceil(std::max(height, 0.0));
  constexpr double largest = std::numeric_limits<std::uint32_t>::max();
  co_return whole >= largest ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(whole);
}

awaitable<std::expected<std::string, std::string>> Headless::screenshot(const HeadlessPage& page,
                                                                        std::uint32_t height) {
  // captureBeyondViewport lets the clip reach below the 800-pixel viewport. The result's data is
  // the PNG in Base64, passed on as it is.
  json::value capture =
      json::object{{"format", "png"},
                   {"captureBeyondViewport", true},
                   {"clip", json::object{{"x", 0}, {"y", 0}, {"width", page.width}, {"height", height}, {"scale", 1}}}};
  std::expected<json::value, std::string> shot = co_await call(page, "Page.captureScreenshot", std::move(capture));
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  const json::string* data = lenient::text_of(*shot, "data");
  if (data == nullptr) co_return std::unexpected("the browser returned no screenshot");
  co_return std::string(*data);
}

awaitable<void> Headless::close_page(const HeadlessPage& page) {
  json::value target = json::object{{"targetId", page.target_id}};
  // A failed close is ignored. The page's state is removed either way and dropped after the lock,
  // which also fails a `load` still waiting on it.
  std::expected<json::value, cdp::Error> closed = co_await state_->cdp->call("Target.closeTarget", std::move(target));
  (void)closed;
  std::optional<PageState> removed;
  state_->pages->with([&](auto& table) {
    if (auto node = table.extract(page.session_id)) removed.emplace(std::move(node.mapped()));
  });
}

std::vector<ConsoleMessage> Headless::console(const HeadlessPage& page) const {
  return console_of(*state_->pages, page.session_id);
}

// Takes the instance by value, so it is consumed and its `State` is destroyed when this returns,
// after the browser is gone.
awaitable<void> Headless::close(Headless headless) {
  State& s = *headless.state_;
  // The close request is given close_call, 2 seconds by default. Its outcome does not matter,
  // because the browser is killed below in any case.
  std::optional<std::expected<json::value, cdp::Error>> asked =
      co_await runtime::timeout(s.cdp->call("Browser.close", json::object()), s.timings.close_call);
  (void)asked;
  // Waits for the exit without reaping, so that the group can still be signalled safely.
  const auto deadline = std::chrono::steady_clock::now() + s.timings.close_exit;
  for (;;) {
    const auto ended = s.child->has_ended();
    // Stops when the browser has ended, when its state cannot be read, or at the deadline,
    // checking every 20 ms.
    if (!ended || *ended || std::chrono::steady_clock::now() >= deadline) break;
    co_await runtime::sleep(std::chrono::milliseconds(20));
  }
  // Other processes of the browser may remain after its main one.
  s.kill_group();
  (void)s.child->kill(SIGKILL);
  // Reaps the leader last, so no exited process is left unreaped.
  std::expected<os::ExitStatus, os::ProcessError> reaped = co_await s.child->wait();
  (void)reaped;
}

}  // namespace agent::html_render::chrome
