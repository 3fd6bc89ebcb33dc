/*
 * Runs the headless shell. Builder collects handlers, features, states, schemes and the bridge
 * descriptors, and build() turns them into one shared AppCore that the App, WeakApp and DeepLinks
 * handles point at. App::run runs the setup step and Ready, then starts a reader thread that cuts
 * the bridge input into messages and posts each one to the single Asio loop. There handle_message
 * carries out commands, shell calls (checked by decide_call), scheme requests, close requests,
 * menu activations and opened links. An exit request passes through the run-event handler;
 * finish() writes the exit line and stops the loop, teardown() joins the reader and drops the
 * handlers before the runtime goes, and a restart then executes the program again.
 */
#include "shell/app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "os/files.hpp"
#include "os/log.hpp"
#include "shell/base64.hpp"
#include "shell/core.hpp"

namespace shell {

namespace asio = boost::asio;

namespace {

// A function-local static, so the "shell" logger is looked up once, on first use, and shared by
// every call after that.
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = os::logger("shell");
  return logger;
}

// Merges several lambdas into one visitor for std::visit, as used for the bridge messages and for
// the features; the deduction guide below lets it be built straight from the lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An empty name is refused. Every other character must satisfy std::isalnum or be one of '-', '/',
// ':' and '_'. For example "app:ready" passes, and "app ready" fails on its space.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Whether `link` begins with `scheme` followed by ':', with case ignored. The size check also
// keeps link[scheme.size()] in bounds. Example: with link "MyApp:open" and scheme "myapp", the
// link's 10 characters exceed 5, link[5] is ':', and the letters match, so the result is true. The
// link "myapp" alone fails because it is not longer than the scheme.
bool scheme_matches(std::string_view link, std::string_view scheme) {
  if (link.size() <= scheme.size() || link[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(link[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return false;
    }
  }
  return true;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Off: return spdlog::level::off;
  }
  // Reached only by a value outside the enumerators listed above.
  return spdlog::level::info;
}

// Rethrows the exception to read its message. Every caller here passes std::current_exception()
// from inside a catch block, so the pointer always holds an exception.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// --- Display ------------------------------------------------------------------------------------

std::optional<Display> parse_display(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto at = text.find('@', x);
  const std::string_view w = text.substr(0, x);
  const std::string_view h = text.substr(x + 1, at == std::string_view::npos ? std::string_view::npos : at - x - 1);
  Display display;
  auto number = [](std::string_view s, std::uint32_t& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Each dimension must be a positive integer that takes up its whole part. So "x1080", "0x1080"
    // and "19a0x1080" all give nullopt.
    return ec == std::errc() && end == s.data() + s.size() && out > 0;
  };
  if (!number(w, display.size.width) || !number(h, display.size.height)) return std::nullopt;
  if (at != std::string_view::npos) {
    const std::string_view s = text.substr(at + 1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), display.scale);
    // An empty scale (as in "1920x1080@") fails from_chars. The !(scale > 0) test also rejects a
    // NaN, and scales above 16 are refused.
    if (ec != std::errc() || end != s.data() + s.size() || !(display.scale > 0) || display.scale > 16) return std::nullopt;
  }
  return display;
}

namespace detail {

// The loop's context, together with the optional signal descriptor that finish(), teardown() and
// the signal watch work on.
struct Loop {
  // The loop's own context, with shutdown() reachable: once the loop has ended it destroys the
  // handlers still queued, which may hold handles of the application. No concurrency hint of one
  // thread: with it, a handler posted from the loop's own thread waits in a private queue behind
  // handlers that other threads post later, and events would overtake each other.
  struct Context : asio::io_context {
    Context() : asio::io_context() {}
    using asio::io_context::shutdown;
  };
  Context io;
  // Keeps io.run() from returning when the queue runs empty, so the loop ends only when finish()
  // calls stop().
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // The quit signals' descriptor, bound to `io` (and so declared after it).
  std::optional<asio::posix::stream_descriptor> signals;
};

AppCore::AppCore() : loop(std::make_unique<Loop>()) {}

// The reader thread polls the wake pipe, so one byte written to it makes the thread return and the
// join below finish.
AppCore::~AppCore() {
  if (reader.joinable()) {
    // Only a run that never reached its teardown leaves the reader running.
    if (wake_write) (void)!::write(wake_write.get(), "x", 1);
    reader.join();
  }
  // owns_runtime is set only when build() made the runtime itself; a runtime handed to the Builder
  // is left running.
  if (owns_runtime && runtime) runtime->shutdown();
  // bridge_stdout is the copy of the real standard output that build() keeps for a restart.
  if (bridge_stdout >= 0) ::close(bridge_stdout);
}

void AppCore::post(std::function<void()> fn) {
  // Once finish() has set loop_stopped, new work is dropped rather than queued on a stopped
  // context.
  if (loop_stopped) return;
  asio::post(loop->io, [fn = std::move(fn)] {
    try {
      // An exception from a handler is logged here, so it never leaves io.run().
      fn();
    } catch (...) {
      log()->error("a handler on the main loop failed: {}", describe(std::current_exception()));
    }
  });
}

// Runs with an App handle onto this core. A setup step that returns an error or throws ends the
// run at once with code 1, with no restart and no Exit event. Exceptions from the Ready handler
// are only logged.
void AppCore::start() {
  if (setup) {
    std::expected<void, std::string> result;
    try {
      App a = app();
      result = setup(a);
    } catch (...) {
      result = std::unexpected(describe(std::current_exception()));
    }
    if (!result) {
      log()->error("the setup step failed: {}", result.error());
      finish(1, false, false);
      return;
    }
  }
  if (on_run_event) {
    RunEvent event = Ready{};
    App a = app();
    try {
      on_run_event(a, event);
    } catch (...) {
      log()->error("the ready handler failed: {}", describe(std::current_exception()));
    }
  }
}

void AppCore::request_exit(std::optional<int> code, bool restart) {
  // Deciding on the loop keeps exits in order with the other queued work. The weak pointer makes a
  // request still queued after the core is gone do nothing.
  post([weak = weak_from_this(), code, restart] {
    if (auto core = weak.lock()) core->exit_requested(code, restart);
  });
}

// The ExitRequested event is read back after the handler has run, so a handler that sets
// `prevented` keeps the application running. A missing code means 0. An exception from the handler
// propagates to post()'s catch and is logged, and the exit then does not happen.
void AppCore::exit_requested(std::optional<int> code, bool restart) {
  {
    std::lock_guard lock(mutex);
    if (exiting) return;
  }
  RunEvent event = ExitRequested{code, restart};
  if (on_run_event) {
    App a = app();
    on_run_event(a, event);
  }
  if (std::get<ExitRequested>(event).prevented) return;
  finish(code.value_or(0), restart, true);
}

// Runs at most once: the `exiting` flag is tested and set under the mutex, and a second call
// returns at once. The windows are copied under the lock, and their states are saved outside it.
void AppCore::finish(int code, bool restart, bool exit_event) {
  std::vector<std::shared_ptr<WindowState>> live;
  {
    std::lock_guard lock(mutex);
    if (exiting) return;
    exiting = true;
    exit_code = code;
    restart_requested = restart;
    for (auto& [label, w] : windows) live.push_back(w);
  }
  save_window_states(live);
  if (exit_event && on_run_event) {
    RunEvent event = Exit{code};
    App a = app();
    try {
      on_run_event(a, event);
    } catch (...) {
      log()->error("the exit handler failed: {}", describe(std::current_exception()));
    }
  }
  // The exit line is written before the output ends; after end(), channels_open reports the
  // channels as closed.
  write(bridge::exit_line(code));
  output->end();
  // From here on post() drops its work, and stop() makes io.run() return in App::run.
  loop_stopped = true;
  loop->io.stop();
}

// Without a bridge input there is no reader. The pipe is only a wake-up line: teardown() and the
// destructor write one byte to it to end the thread.
void AppCore::start_reader() {
  if (!input) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log()->error("the bridge input cannot be read: {}", std::strerror(errno));
    return;
  }
  wake_read.reset(fds[0]);
  wake_write.reset(fds[1]);
  // The thread captures raw descriptors and a weak pointer, so it never keeps the core alive. The
  // descriptors stay open while it runs, because it is joined before the core's members close
  // them.
  reader = std::thread([weak = weak_from_this(), in = input.get(), wake = wake_read.get()] {
    pthread_setname_np(pthread_self(), "vantrel-bridge");
    // The weak pointer is locked twice: once to post, and again when the posted work runs, because
    // the core may have gone in between.
    const auto deliver = [&](std::function<void(AppCore&)> fn) {
      if (auto core = weak.lock()) {
        core->post([weak, fn = std::move(fn)] {
          if (auto c = weak.lock()) fn(*c);
        });
      }
    };
    // Lines are cut, bounded and parsed here, so that a long line holds up neither the main loop
    // nor the calls already running; the main loop gets each message ready to carry out.
    bridge::LineReader lines;
    const auto take = [&](bridge::Incoming message) {
      deliver([message = std::move(message)](AppCore& core) mutable { core.handle_message(std::move(message)); });
    };
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      pollfd polled[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(polled, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log()->error("the bridge input cannot be read: {}", std::strerror(errno));
        return;
      }
      // The wake-up is checked first, so a waiting teardown ends the thread even while input is
      // still readable.
      if (polled[1].revents != 0) return;
      // A hang-up also sets revents, and the read below then returns 0 and takes the end-of-input
      // path.
      if (polled[0].revents == 0) continue;
      const ssize_t n = ::read(in, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // At end of input or on a read error, a last unterminated line is handed on first.
      // input_ended and quit() are posted after all the messages, so those messages are carried
      // out before the quit.
      if (n <= 0) {
        if (n < 0) log()->warn("the bridge input failed: {}", std::strerror(errno));
        lines.finish(take);
        deliver([](AppCore& core) {
          core.input_ended = true;
          core.quit();
        });
        return;
      }
      lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), take);
    }
  });
}

void AppCore::deliver_menu_event(const std::string& id) {
  if (!on_menu_event) return;
  App a = app();
  on_menu_event(a, id);
}

// With quit_on_input_end set, a quit acts as though that menu item were chosen; this skips the
// enabled check that a menu activation from the bridge passes. Otherwise it is an exit request
// with code 0.
void AppCore::quit() {
  if (quit_item) {
    deliver_menu_event(*quit_item);
  } else {
    request_exit(0, false);
  }
}

void AppCore::watch_signals() {
  // Only the signals that take_quit_signals or quit_on_signals supplied are watched; with none,
  // quit signals keep their default action.
  if (quit_signals.empty()) return;
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : quit_signals) ::sigaddset(&set, signal);
  // Already blocked by take_quit_signals in the thread that started the process; blocked here as
  // well in case the loop runs on another thread.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The signalfd reads the blocked signals as data, so they arrive on the loop instead of
  // interrupting some thread.
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    log()->error("the quit signals cannot be read: {}", std::strerror(errno));
    return;
  }
  loop->signals.emplace(loop->io, fd);
  await_signal();
}

void AppCore::await_signal() {
  // An error code, such as the cancel when teardown() resets the descriptor, ends the watch, as
  // does a core that is gone.
  loop->signals->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](boost::system::error_code ec) {
    auto core = weak.lock();
    if (ec || !core || !core->loop->signals) return;
    bool asked = false;
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so this drains every queued signal and stops when none is
    // left.
    while (::read(core->loop->signals->native_handle(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      // sigabbrev_np gives the name without its "SIG" prefix, so SIGTERM is logged as "SIGTERM".
      const char* name = ::sigabbrev_np(static_cast<int>(info.ssi_signo));
      log()->info("SIG{} asks the application to quit", name != nullptr ? name : "?");
      asked = true;
    }
    // Watching again first, so that a quit handler that throws does not end the watch. Signals
    // that came together ask once; a later one asks again (the last request may have been held
    // back).
    core->await_signal();
    if (asked) core->quit();
  });
}

namespace {

// Carries out a shell call that decide_call has already allowed. Every failure becomes a JSON
// string in the answer's error side.
Answer perform_shell_call(AppCore& core, const bridge::ShellCall& call, const std::shared_ptr<WindowState>& window) {
  const auto invalid = [&](std::string_view key, std::string_view reason) {
    // The message names only the part after the colon: for "event:listen" it reads "... for
    // command `listen`: ...". Without a colon, npos + 1 wraps to 0 and the whole name is used.
    const auto colon = call.call.find(':');
    return std::unexpected(boost::json::value(boost::json::string("invalid args `" + std::string(key) +
                                                                  "` for command `" + call.call.substr(colon + 1) +
                                                                  "`: " + std::string(reason))));
  };
  const auto no_window = [&] {
    return std::unexpected(boost::json::value(boost::json::string("window not found: " + call.call)));
  };
  const auto shell_error = [](const ShellError& e) {
    return std::unexpected(boost::json::value(boost::json::string(e.message())));
  };
  const boost::json::object* args = call.args.if_object();

  if (call.call == "event:listen") {
    const auto* event = args ? args->if_contains("event") : nullptr;
    if (event == nullptr) return invalid("event", "command listen missing required key event");
    if (!event->is_string() || !valid_event_name(event->get_string())) {
      return invalid("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    std::lock_guard lock(core.mutex);
    // next_id is shared with App::listen and DeepLinks::listen, so ids are unique across all three
    // listener maps. An id is still returned when the window is unknown, but nothing is recorded
    // under it.
    const std::uint64_t id = core.next_id++;
    if (window) window->page_listeners.emplace(id, std::string(event->get_string()));
    return boost::json::value(id);
  }
  if (call.call == "event:unlisten") {
    const auto* id = args ? args->if_contains("eventId") : nullptr;
    if (id == nullptr) return invalid("eventId", "command unlisten missing required key eventId");
    // Boost.JSON stores a non-negative integer that fits int64 as int64, so both kinds are
    // accepted. A negative number or a non-integer is refused. Unlistening an unknown id is not an
    // error.
    if (!id->is_uint64() && !(id->is_int64() && id->get_int64() >= 0)) {
      return invalid("eventId", "invalid type, expected u64");
    }
    std::lock_guard lock(core.mutex);
    if (window) window->page_listeners.erase(id->to_number<std::uint64_t>());
    return boost::json::value(nullptr);
  }
  if (call.call == "window:start_dragging") {
    // There is no dragging headlessly: the call succeeds when the window exists.
    if (!window) return no_window();
    return boost::json::value(nullptr);
  }
  if (call.call == "window:toggle_maximize") {
    if (!window) return no_window();
    if (auto done = core.handle(window).toggle_maximize(); !done) return shell_error(done.error());
    return boost::json::value(nullptr);
  }
  if (call.call == "window:set_theme") {
    if (!window) return no_window();
    std::optional<Theme> theme;
    const auto* value = args ? args->if_contains("theme") : nullptr;
    // A missing or null theme passes nullopt to set_theme. Any other value must be exactly the
    // string "light" or "dark".
    if (value != nullptr && !value->is_null()) {
      if (value->is_string() && value->get_string() == "light") {
        theme = Theme::Light;
      } else if (value->is_string() && value->get_string() == "dark") {
        theme = Theme::Dark;
      } else {
        return invalid("theme", "unknown variant, expected `light` or `dark`");
      }
    }
    if (auto done = core.handle(window).set_theme(theme); !done) return shell_error(done.error());
    return boost::json::value(nullptr);
  }
  if (call.call == "dialog:open") {
    if (!core.dialog) return std::unexpected(boost::json::value("the dialog feature is not enabled"));
    // No dialog headlessly: the user cancelled it.
    return boost::json::value(nullptr);
  }
  if (call.call == "deep-link:get_current") {
    if (!core.deep_link) return std::unexpected(boost::json::value("the deep-link feature is not enabled"));
    std::lock_guard lock(core.mutex);
    // Null until a link has been opened. After that, the array holds the links of the last open()
    // that kept any.
    if (!core.deep_links) return boost::json::value(nullptr);
    boost::json::array links;
    for (const auto& link : *core.deep_links) links.emplace_back(link);
    return boost::json::value(std::move(links));
  }
  // Reached by allowed calls that have no headless form here.
  return std::unexpected(boost::json::value(boost::json::string("Command " + call.call + " is not available headlessly")));
}

}  // namespace

// Runs on the loop, one message at a time, in the order the reader delivered them.
void AppCore::handle_message(bridge::Incoming message) {
  std::visit(
      Overloaded{
          [&](bridge::CommandCall& call) {
            // A call without a window label is treated as coming from "main". Without an address
            // in the call, the window's recorded address is used, read under the mutex.
            const std::string label = call.window.value_or("main");
            std::optional<std::string> url = call.url;
            if (!url) {
              if (auto w = find_window(label)) {
                std::lock_guard lock(mutex);
                url = w->record.url;
              }
            }
            // The resolver captures the shared output and the call's id, so it can answer after
            // this handler has returned.
            Resolver resolver([out = output, id = call.id](Answer answer) {
              out->write_line(bridge::answer_line(id, answer));
            });
            Invocation invocation{call.command, std::move(call.body), label, std::move(url),
                                  resolver, channels, channels_open, channels_writer};
            bool taken = false;
            try {
              if (invoke) {
                App a = app();
                taken = invoke(a, invocation);
              }
            } catch (...) {
              const std::string reason = describe(std::current_exception());
              log()->error("the command {} failed: {}", call.command, reason);
              resolver.reject("command " + call.command + " failed: " + reason);
              return;
            }
            // A false result means the handler did not take the command, and the page gets
            // "Command X not found".
            if (!taken) resolver.reject("Command " + call.command + " not found");
          },
          [&](bridge::ShellCall& call) {
            // The window label is checked even when no such window exists; perform_shell_call then
            // answers "window not found" for the window calls.
            const std::string label = call.window.value_or("main");
            auto window = find_window(label);
            std::optional<std::string> url = call.url;
            if (!url && window) {
              std::lock_guard lock(mutex);
              url = window->record.url;
            }
            Answer answer;
            // registered_schemes lists every name given to register_async_scheme, so pages that
            // those handlers serve are refused before the table is consulted.
            if (auto allowed = decide_call(permissions, call.call, label, url, registered_schemes); !allowed) {
              answer = std::unexpected(boost::json::value(boost::json::string(allowed.error())));
            } else {
              answer = perform_shell_call(*this, call, window);
            }
            write(bridge::answer_line(call.id, answer));
          },
          [&](bridge::SchemeCall& call) {
            SchemeResponder responder([out = output, id = call.id](SchemeResponse response) {
              out->write_line(bridge::scheme_line(id, response));
            });
            auto found = schemes.find(call.scheme);
            // A request for a scheme with no handler gets 404; a handler that throws gets 500.
            if (found == schemes.end()) {
              responder.respond(SchemeResponse{404, {}, {}});
              return;
            }
            try {
              App a = app();
              found->second(a, std::move(call.request), responder);
            } catch (...) {
              log()->error("the {} scheme handler failed: {}", call.scheme, describe(std::current_exception()));
              responder.respond(SchemeResponse{500, {}, {}});
            }
          },
          [&](bridge::CloseRequest& request) {
            if (auto w = find_window(request.window)) {
              close_requested(w);
            } else {
              log()->warn("a close request for a window that does not exist");
            }
          },
          [&](bridge::MenuActivation& activation) {
            // The menu is read under the mutex, because set_menu can replace it from another
            // thread. Only an item that the current menu has, and has enabled, reaches the menu
            // handler.
            bool enabled = false;
            {
              std::lock_guard lock(mutex);
              const MenuItem* item = menu ? menu->find(activation.id) : nullptr;
              enabled = item != nullptr && item->enabled;
            }
            if (!enabled) {
              log()->warn("a menu event for an item that the menu does not have enabled: {}", activation.id);
              return;
            }
            deliver_menu_event(activation.id);
          },
          [&](bridge::DeepLinkOpened& opened) {
            if (!deep_link) {
              log()->warn("links were opened, but the deep-link feature is not enabled");
              return;
            }
            // open() keeps only the links whose scheme is configured. Those become the current
            // links, and the listeners get them through the loop.
            DeepLinks(shared_from_this()).open(std::move(opened.links));
          },
          [&](bridge::Malformed& malformed) {
            log()->warn("an unreadable bridge line: {}", malformed.reason);
            // A line whose id could be read gets an error answer, so the page's call does not stay
            // waiting. Without an id the line is only logged.
            if (malformed.id) {
              write(bridge::answer_line(*malformed.id,
                                        std::unexpected(boost::json::value(boost::json::string(malformed.reason)))));
            }
          },
      },
      message);
}

// Runs after io.run() has returned. The reader is joined first, so nothing posts work any more
// while the rest is taken apart.
void AppCore::teardown() {
  if (reader.joinable()) {
    if (wake_write) (void)!::write(wake_write.get(), "x", 1);
    reader.join();
  }
  // Signals that come from here on stay blocked and pending: the process ends as it is ending.
  loop->signals.reset();
  // Queued handlers, and the handlers of the application and its windows, may hold handles of the
  // application: let them go now that nothing will call them.
  loop->io.shutdown();
  // The listener maps are swapped out under the mutex and destroyed only when this function
  // returns, outside the lock. A destructor that takes the mutex therefore cannot deadlock.
  std::vector<std::shared_ptr<WindowState>> live;
  std::map<std::uint64_t, DeepLinkListener> listeners;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> event_listeners_left;
  {
    std::lock_guard lock(mutex);
    for (auto& [label, w] : windows) live.push_back(w);
    listeners.swap(deep_link_listeners);
    event_listeners_left.swap(event_listeners);
  }
  // The window callbacks and the handlers below may hold an App, which holds the core by shared
  // pointer. Clearing them lets the core be freed.
  for (auto& w : live) {
    w->on_navigation = nullptr;
    w->on_new_window = nullptr;
    w->on_page_load = nullptr;
  }
  setup = nullptr;
  on_menu_event = nullptr;
  on_window_event = nullptr;
  invoke = nullptr;
  on_run_event = nullptr;
  schemes.clear();
  if (owns_runtime && runtime) {
    runtime->shutdown();
    // The application's states close before the runtime goes: a service among them (the engine's
    // storage thread) may still hand a result to the runtime's executor while it closes, and that
    // executor must exist then. Its threads have stopped, so the result only waits, unrun.
    std::unordered_map<std::type_index, std::shared_ptr<void>> released;
    {
      std::lock_guard lock(states_mutex);
      released.swap(states);
    }
    // The states are freed outside states_mutex, and before runtime.reset(), as the comment above
    // requires.
    released.clear();
    runtime.reset();
  }
}

}  // namespace detail

// --- Quit signals ---------------------------------------------------------------------------------

std::vector<int> take_quit_signals() {
  // Blocks SIGTERM and SIGINT in the calling thread, and so in the threads it starts later, which
  // inherit the mask. A signal already set to be ignored is skipped and stays ignored. The
  // returned list is meant for quit_on_signals.
  std::vector<int> taken;
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT}) {
    struct sigaction current {};
    // sa_handler is only meaningful when SA_SIGINFO is clear, since it shares its storage with
    // sa_sigaction.
    if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaddset(&set, signal);
    taken.push_back(signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return taken;
}

// --- DeepLinks ------------------------------------------------------------------------------------

std::uint64_t DeepLinks::listen(DeepLinkListener listener) const {
  // next_id is the same counter that the event listeners use.
  std::lock_guard lock(core_->mutex);
  const std::uint64_t id = core_->next_id++;
  core_->deep_link_listeners.emplace(id, std::move(listener));
  return id;
}

void DeepLinks::unlisten(std::uint64_t id) const {
  std::lock_guard lock(core_->mutex);
  core_->deep_link_listeners.erase(id);
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(core_->mutex);
  return core_->deep_links;
}

// A link is moved into `kept` at the first configured scheme that matches it. With no configured
// schemes, or no match, nothing changes and the result is false.
bool DeepLinks::open(std::vector<std::string> links) const {
  std::vector<std::string> kept;
  for (auto& link : links) {
    for (const auto& scheme : core_->context.deep_link_schemes) {
      if (scheme_matches(link, scheme)) {
        kept.push_back(std::move(link));
        break;
      }
    }
  }
  if (kept.empty()) return false;
  boost::json::array payload;
  for (const auto& link : kept) payload.emplace_back(link);
  {
    std::lock_guard lock(core_->mutex);
    // The current links are replaced, not added to, so deep-link:get_current reports only this
    // batch.
    core_->deep_links = std::move(kept);
  }
  // The listeners are called later on the loop, from a copy taken under the lock, so a listener
  // may listen or unlisten.
  core_->post([weak = std::weak_ptr<detail::AppCore>(core_), payload = boost::json::value(std::move(payload))] {
    auto core = weak.lock();
    if (!core) return;
    std::vector<DeepLinkListener> listeners;
    {
      std::lock_guard lock(core->mutex);
      for (const auto& [id, listener] : core->deep_link_listeners) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) listener(payload);
  });
  return true;
}

// --- App ------------------------------------------------------------------------------------------

int App::run(RunEventHandler on_run_event) const {
  // main_thread is recorded for on_main_thread(), before any handler runs.
  auto& core = *core_;
  core.on_run_event = std::move(on_run_event);
  core.main_thread = std::this_thread::get_id();
  // The setup step and Ready come before anything queued for the loop, and before any bridge line.
  core.start();
  core.start_reader();
  core.watch_signals();
  // A failure that escapes a handler is logged and the loop runs again. Only a normal return,
  // after finish() has stopped the loop, leaves this for.
  for (;;) {
    try {
      core.loop->io.run();
      break;
    } catch (...) {
      log()->error("the main loop caught a failure: {}", describe(std::current_exception()));
    }
  }
  core.teardown();

  // /proc/self/cmdline holds the arguments separated by NUL bytes. For "prog\0-x\0": "prog" is
  // taken at 0 and the next NUL is at 4; "-x" is taken at 5 and the next NUL is at 7; at is then
  // 8, the string's size, and the loop ends. A last argument without a NUL stops the loop through
  // the npos check.
  if (core.restart_requested && core.relaunch) {
    // The same program again, with the same arguments, and the bridge on standard output again.
    std::string cmdline;
    if (auto text = os::read_file("/proc/self/cmdline"); text && *text) cmdline = std::move(**text);
    std::vector<char*> argv;
    for (std::size_t at = 0; at < cmdline.size(); at = cmdline.find('\0', at) + 1) {
      argv.push_back(cmdline.data() + at);
      if (cmdline.find('\0', at) == std::string::npos) break;
    }
    argv.push_back(nullptr);
    // The duplicate of the real standard output goes back to descriptor 1. dup2 does not copy the
    // close-on-exec flag, so descriptor 1 survives execv.
    if (core.bridge_stdout >= 0) ::dup2(core.bridge_stdout, STDOUT_FILENO);
    // The program file replaced while it ran (an installed update) is started from its path: the
    // link of the running image names the old file, which is gone.
    std::string program = "/proc/self/exe";
    std::error_code ec;
    const auto running = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    constexpr std::string_view gone = " (deleted)";
    // The kernel appends " (deleted)" to the link of a replaced file; the suffix is cut off to get
    // the path of the new file.
    if (!ec && running.ends_with(gone)) program = running.substr(0, running.size() - gone.size());
    ::execv(program.c_str(), argv.data());
    // execv returns only when it fails, and the run then returns its exit code as usual.
    log()->error("the application could not start again: {}", std::strerror(errno));
  }
  return core.exit_code;
}

// The first value stored for a type is kept. A second value for the same type is dropped and gives
// false, as with states given to the Builder.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->states_mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->states_mutex);
  auto found = core_->states.find(type);
  return found == core_->states.end() ? nullptr : found->second;
}

void App::throw_state_not_managed(std::type_index type) {
  throw std::logic_error(std::string("state not managed: ") + type.name() +
                         ". You must call `.manage()` before using it");
}

runtime::Runtime& App::runtime() const { return *core_->runtime; }

WeakApp App::downgrade() const { return WeakApp(core_); }

// Gives nullopt once every App handle is gone and the core has been freed.
std::optional<App> WeakApp::lock() const {
  if (auto core = core_.lock()) return App(std::move(core));
  return std::nullopt;
}

boost::asio::any_io_executor App::main_executor() const { return core_->loop->io.get_executor(); }

void App::post_main(std::function<void()> fn) const { core_->post(std::move(fn)); }

bool App::on_main_thread() const { return core_->on_main_thread(); }

// The event goes to the pages through the bridge first, then to in-process listeners whose name
// matches exactly.
Done App::emit(std::string_view event, boost::json::value payload) const {
  if (!valid_event_name(event)) {
    return std::unexpected(ShellError{ShellError::Kind::InvalidEventName, std::string(event)});
  }
  core_->write(bridge::event_line(event, payload));
  // Copied under the lock and called outside it, so that a listener may listen or unlisten.
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& [id, entry] : core_->event_listeners)
      if (entry.first == event) listeners.push_back(entry.second);
  }
  for (const auto& listener : listeners) listener(payload);
  return {};
}

std::uint64_t App::listen(std::string_view event, EventListener listener) const {
  std::lock_guard lock(core_->mutex);
  const std::uint64_t id = core_->next_id++;
  core_->event_listeners.emplace(id, std::pair{std::string(event), std::move(listener)});
  return id;
}

// The listener is moved out so that it is destroyed after the lock is released, which lets its
// destructor take the mutex. An unknown id is ignored.
void App::unlisten(std::uint64_t id) const {
  EventListener dropped;
  {
    std::lock_guard lock(core_->mutex);
    auto found = core_->event_listeners.find(id);
    if (found == core_->event_listeners.end()) return;
    dropped = std::move(found->second.second);
    core_->event_listeners.erase(found);
  }
}

// An unknown target is not an error: nothing is written. In-process listeners are not called for
// targeted events.
Done App::emit_to(std::string_view target, std::string_view event, boost::json::value payload) const {
  if (!valid_event_name(event)) {
    return std::unexpected(ShellError{ShellError::Kind::InvalidEventName, std::string(event)});
  }
  if (!core_->find_window(target)) return {};
  core_->write(bridge::event_line(event, payload, target));
  return {};
}

std::optional<Window> App::window(std::string_view label) const {
  auto found = core_->find_window(label);
  if (!found) return std::nullopt;
  return core_->handle(std::move(found));
}

std::vector<Window> App::windows() const {
  // The windows are copied under the lock and wrapped in handles outside it.
  std::vector<std::shared_ptr<detail::WindowState>> live;
  {
    std::lock_guard lock(core_->mutex);
    for (auto& [label, w] : core_->windows) live.push_back(w);
  }
  std::vector<Window> out;
  for (auto& w : live) out.push_back(core_->handle(std::move(w)));
  return out;
}

std::expected<Window, ShellError> App::create_window(WindowBuilder builder) const {
  return core_->create_window(std::move(builder));
}

void App::exit(int code) const { core_->request_exit(code, false); }

void App::restart() const { core_->request_exit(0, true); }

bool App::front_end_gone() const { return core_->input_ended.load(); }

const Context& App::context() const { return core_->context; }

const os::Folders& App::folders() const { return core_->folders; }

const PermissionTable& App::permissions() const { return core_->permissions; }

std::optional<Display> App::primary_display() const { return core_->display; }

DeepLinks App::deep_link() const { return DeepLinks(core_); }

std::string_view App::updater_public_key() const {
  // Without the updater feature the key is an empty view, whatever the context holds.
  return core_->updater ? std::string_view(core_->context.updater_public_key) : std::string_view();
}

Done App::set_menu(Menu menu) const {
  std::lock_guard lock(core_->mutex);
  // Replaces the whole menu; later menu activations are checked against it.
  core_->menu = std::move(menu);
  return {};
}

std::optional<Menu> App::menu() const {
  std::lock_guard lock(core_->mutex);
  return core_->menu;
}

// --- Builder --------------------------------------------------------------------------------------

struct Builder::Settings {
  MenuBuilder menu;
  MenuEventHandler on_menu_event;
  std::vector<Feature> features;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::vector<std::pair<std::string, AppSchemeHandler>> schemes;
  SetupHandler setup;
  WindowEventHandler on_window_event;
  AppInvokeHandler invoke;
  std::optional<std::string> quit_item;
  std::vector<int> quit_signals;
  std::optional<std::pair<os::Fd, os::Fd>> bridge;
  std::shared_ptr<runtime::Runtime> runtime;
  runtime::RuntimeOptions runtime_options;
  // The outer optional is empty when display() was never called, and build() then reads the
  // environment. An inner nullopt means that no display was chosen on purpose.
  std::optional<std::optional<Display>> display;
  bool relaunch = true;
};

Builder::Builder() : settings_(std::make_unique<Settings>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::menu(MenuBuilder builder) {
  settings_->menu = std::move(builder);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  settings_->on_menu_event = std::move(handler);
  return *this;
}
Builder& Builder::plugin(Feature feature) {
  settings_->features.push_back(std::move(feature));
  return *this;
}
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  settings_->states.emplace_back(type, std::move(value));
  return *this;
}
Builder& Builder::register_async_scheme(std::string name, AppSchemeHandler handler) {
  settings_->schemes.emplace_back(std::move(name), std::move(handler));
  return *this;
}
Builder& Builder::register_async_scheme(std::string name, SchemeHandler handler) {
  // Adapts a handler that takes no App to the form stored in Settings; the App argument is
  // dropped.
  return register_async_scheme(std::move(name), AppSchemeHandler([handler = std::move(handler)](
                                                                     App&, SchemeRequest request, SchemeResponder responder) {
                                 handler(std::move(request), std::move(responder));
                               }));
}
Builder& Builder::setup(SetupHandler handler) {
  settings_->setup = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  settings_->on_window_event = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  // The same adaptation for invoke handlers: the handler's result says whether it took the
  // command.
  return invoke_handler(
      AppInvokeHandler([handler = std::move(handler)](App&, Invocation& invocation) { return handler(invocation); }));
}
Builder& Builder::invoke_handler(AppInvokeHandler handler) {
  settings_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::quit_on_input_end(std::string menu_item_id) {
  // The named menu item is delivered as a menu event when the bridge input ends or a quit signal
  // arrives, instead of a plain exit.
  settings_->quit_item = std::move(menu_item_id);
  return *this;
}
Builder& Builder::quit_on_signals(std::vector<int> signals) {
  settings_->quit_signals = std::move(signals);
  return *this;
}
Builder& Builder::bridge(os::Fd input, os::Fd output) {
  settings_->bridge.emplace(std::move(input), std::move(output));
  return *this;
}
Builder& Builder::runtime(std::shared_ptr<runtime::Runtime> runtime) {
  settings_->runtime = std::move(runtime);
  return *this;
}
Builder& Builder::runtime_options(runtime::RuntimeOptions options) {
  settings_->runtime_options = std::move(options);
  return *this;
}
Builder& Builder::display(std::optional<Display> display) {
  settings_->display = display;
  return *this;
}
Builder& Builder::relaunch_on_restart(bool on) {
  settings_->relaunch = on;
  return *this;
}

// Fails, with standard output left as it was, when the folders cannot be found, the capabilities
// do not resolve, or the menu builder fails.
std::expected<App, ShellError> Builder::build(Context context) {
  Settings& s = *settings_;
  auto core = std::make_shared<detail::AppCore>();

  if (context.folders) {
    core->folders = *context.folders;
  } else {
    auto folders = os::Folders::for_identifier(context.identifier);
    if (!folders) return std::unexpected(ShellError{ShellError::Kind::Folder, folders.error().message()});
    core->folders = std::move(*folders);
  }
  // The capabilities are resolved before the context is moved into the core; a refused capability
  // aborts the build.
  auto permissions = resolve_permissions(context.capabilities);
  if (!permissions) return std::unexpected(ShellError{ShellError::Kind::Io, "invalid permissions: " + permissions.error()});
  core->permissions = std::move(*permissions);
  core->context = std::move(context);

  if (s.display) {
    core->display = *s.display;
  } else if (const char* text = std::getenv(display_variable)) {
    // An unset variable, or one that does not parse, leaves no display.
    core->display = parse_display(text);
  }

  for (auto& feature : s.features) {
    std::visit(Overloaded{
                   [&](LogFeature& f) {
                     // Sets each listed module's logger to its level. A failure to start file
                     // logging is logged and the build goes on.
                     for (const auto& [module, level] : f.modules) os::logger(module)->set_level(to_spdlog(level));
                     if (f.file) {
                       if (auto started = os::init_logging(core->folders.logs); !started) {
                         log()->warn("logging to a file is off: {}", started.error().message());
                       }
                     }
                   },
                   [&](WindowStateFeature& f) { core->window_state = std::move(f); },
                   [&](DialogFeature&) { core->dialog = true; },
                   [&](DeepLinkFeature&) { core->deep_link = true; },
                   [&](ProcessFeature&) { core->process = true; },
                   [&](UpdaterFeature&) { core->updater = true; },
               },
               feature);
  }

  // A name registered twice keeps the later handler, and the name is listed again in
  // registered_schemes.
  for (auto& [name, handler] : s.schemes) {
    core->registered_schemes.push_back(name);
    core->schemes.insert_or_assign(name, std::move(handler));
  }
  for (auto& [type, value] : s.states) core->states.emplace(type, std::move(value));
  core->setup = std::move(s.setup);
  core->on_menu_event = std::move(s.on_menu_event);
  core->on_window_event = std::move(s.on_window_event);
  core->invoke = std::move(s.invoke);
  core->quit_item = std::move(s.quit_item);
  core->quit_signals = std::move(s.quit_signals);
  core->relaunch = s.relaunch;

  // A runtime given to the Builder is shared and is never shut down by the shell; one made here is
  // owned and is shut down in teardown().
  if (s.runtime) {
    core->runtime = std::move(s.runtime);
  } else {
    core->runtime = std::make_shared<runtime::Runtime>(std::move(s.runtime_options));
    core->owns_runtime = true;
  }

  App app(core);
  if (s.menu) {
    // The menu builder runs with a working App before the bridge exists; its error becomes the
    // build's error.
    auto menu = s.menu(app);
    if (!menu) return std::unexpected(menu.error());
    core->menu = std::move(*menu);
  } else {
    core->menu = Menu::default_menu(core->context.product_name);
  }

  // The bridge last, so that a failed build leaves standard output as it was.
  if (s.bridge) {
    core->input = std::move(s.bridge->first);
    core->output = std::make_shared<bridge::Output>(std::move(s.bridge->second));
  } else {
    // F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor from 3 up, so the copies never take
    // 0, 1 or 2, and they close on exec. If either copy fails, both are closed and the error is
    // saved before the close calls can change errno.
    const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0) {
      const int error = errno;
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      return std::unexpected(ShellError{ShellError::Kind::Io, std::string("the bridge cannot be opened: ") + std::strerror(error)});
    }
    // From here on only the bridge writes to the real standard output: anything else that writes
    // to descriptor 1 (a library, a child process) lands on standard error instead.
    core->bridge_stdout = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    core->input.reset(in);
    core->output = std::make_shared<bridge::Output>(os::Fd(out));
  }
  // Channel messages, the channel writer and the open check all go through the one shared output
  // that the answers and events use.
  core->channels = std::make_shared<const Channel::Sink>([out = core->output](std::uint64_t channel, boost::json::value message) {
    out->write_line(bridge::channel_line(channel, message));
  });
  core->channels_writer = std::make_shared<const Channel::WriterSink>(
      [out = core->output](std::uint64_t channel, const Channel::Message& message) {
        bridge::write_channel_message(*out, channel, message);
      });
  // The page reads its channels as long as the bridge's output has not ended.
  core->channels_open =
      std::make_shared<const Channel::Open>([out = core->output] { return !out->ended(); });
  return app;
}

}  // namespace shell
