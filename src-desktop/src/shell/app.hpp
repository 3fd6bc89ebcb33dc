#pragma once

// The application object of the headless window shell.
//
//   shell::Builder builder;
//   builder.menu(build_menu)
//       .on_menu_event(on_menu_event)
//       .plugin(shell::WindowStateFeature{})          // deny list {"splash", "browser-pane"}
//       .plugin(shell::DialogFeature{})
//       .plugin(shell::DeepLinkFeature{})
//       .manage(std::make_shared<CloneJobs>())
//       .register_async_scheme("vantrel-render", render_scheme)
//       .setup(setup)
//       .on_window_event(on_window_event)
//       .invoke_handler(router)
//       .quit_on_input_end("torva-quit");
//   auto app = builder.build(std::move(context));      // std::expected<App, ShellError>
//   return app->run(on_run_event);                      // the exit code
//
// Threads. `run` turns the calling thread into the main loop (a one-thread event loop): the setup
// step, the menu, window and run events, the invocation handler, scheme handlers, deep-link
// listeners and window handlers all run there. `runtime()` is the shared multi-threaded async
// runtime for everything asynchronous. Everything on App and Window may be called from any thread.
//
// The bridge. The main window's web view is a JSON-lines bridge on a pair of descriptors (the
// process's standard input and output unless `Builder::bridge` gives others): one JSON object a
// line in (calls of own commands, shell calls, scheme requests, close requests, menu events, deep
// links), one compact JSON object a line out (answers, application events, channel messages, window
// changes, the exit code). When the output is standard output, the shell keeps its own duplicate
// of it and points descriptor 1 at standard error, so that nothing else can ever write to the
// bridge. See bridge.hpp for the line formats.
//
// Exit. `exit(code)` raises RunEvent::ExitRequested on the main loop; a handler may hold it back
// with prevent(). Otherwise the window state is saved, RunEvent::Exit runs, the line
// {"exit":code} is written, and `run` returns the code. Destroying the last window raises an exit
// request without a code (exit code 0 when it proceeds); the end of the bridge input delivers the
// menu event of the item named by `quit_on_input_end` (or, without one, asks to exit with 0).
// The quit signals (SIGTERM, SIGINT) do the same when the builder asks for them; see
// take_quit_signals.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "os/fd.hpp"
#include "os/folders.hpp"
#include "runtime/runtime.hpp"
#include "shell/acl.hpp"
#include "shell/context.hpp"
#include "shell/error.hpp"
#include "shell/invoke.hpp"
#include "shell/menu.hpp"
#include "shell/scheme.hpp"
#include "shell/window.hpp"

namespace shell {

class App;

// --- Display ----------------------------------------------------------------------------------

struct Display {
  PhysicalSize size;   // physical pixels
  double scale = 1.0;  // physical pixels per logical point
  LogicalSize logical_size() const { return {size.width / scale, size.height / scale}; }
  bool operator==(const Display&) const = default;
};

// The environment variable that gives the headless primary display, "WIDTHxHEIGHT@SCALE" in
// physical pixels, such as "2880x1800@2" (the scale may be left out: 1). Unset or unreadable: the
// application has no primary display.
inline constexpr const char* display_variable = "VANTREL_HEADLESS_DISPLAY";
std::optional<Display> parse_display(std::string_view text);

// --- Run events -------------------------------------------------------------------------------

// The event loop has started and the setup step has succeeded.
struct Ready {};
// An exit was asked for: `code` is empty when no code was given (the last window closed).
// A handler may hold the exit back with prevent().
struct ExitRequested {
  std::optional<int> code;
  bool restart = false;  // asked by App::restart
  void prevent() { prevented = true; }
  bool prevented = false;
};
// The event loop is ending; the handler may block to stop services. Runs once.
struct Exit {
  int code = 0;
};

struct RunEvent : std::variant<Ready, ExitRequested, Exit> {
  using variant::variant;
};

// --- Handlers ---------------------------------------------------------------------------------

using SetupHandler = std::function<std::expected<void, std::string>(App& app)>;
using MenuBuilder = std::function<std::expected<Menu, ShellError>(App& app)>;
using MenuEventHandler = std::function<void(App& app, const std::string& id)>;
using WindowEventHandler = std::function<void(App& app, Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;
// An invocation handler that also receives the application.
using AppInvokeHandler = std::function<bool(App& app, Invocation& invocation)>;
// A scheme handler that also receives the application (called on the main loop; must return at
// once and respond later).
using AppSchemeHandler = std::function<void(App& app, SchemeRequest request, SchemeResponder responder)>;
// Deep-link notification: the opened links as a JSON array of address texts.
using DeepLinkListener = std::function<void(const boost::json::value& links)>;
// An application event as the core itself sees it: the payload that App::emit sent.
using EventListener = std::function<void(const boost::json::value& payload)>;

// --- Features ---------------------------------------------------------------------------------

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

// Logging: records also go to the file in the application's log folder; the listed modules (the
// module paths of os::logger) get their own minimum level.
struct LogFeature {
  std::vector<std::pair<std::string, LogLevel>> modules;
  bool file = true;
};
// Remembers each window's size, position and maximised state in the context's window-state file
// (".window-state.json" in the configuration folder): a JSON object keyed by window label,
// {"width","height","x","y","maximized"}, written when a window goes and at exit, and applied when
// a window of that label is created. The windows of the deny list are neither saved nor restored.
struct WindowStateFeature {
  std::vector<std::string> denylist{"splash", "browser-pane"};
};
// File and folder dialogs; headless, every dialog answers null (cancelled).
struct DialogFeature {};
// Desktop links of the context's schemes: keeps the current links, notifies listeners.
struct DeepLinkFeature {};
// Exit and restart requests.
struct ProcessFeature {};
// Self-update with the context's public key.
struct UpdaterFeature {};

using Feature = std::variant<LogFeature, WindowStateFeature, DialogFeature, DeepLinkFeature, ProcessFeature, UpdaterFeature>;

namespace detail {
struct AppCore;
}

// The deep-link feature of an application.
class DeepLinks {
 public:
  // Registers a listener (called on the main loop); answers its id.
  std::uint64_t listen(DeepLinkListener listener) const;
  void unlisten(std::uint64_t id) const;
  // The links of the last opening; empty before any.
  std::optional<std::vector<std::string>> current() const;
  // Links opened by the system: keeps those of the context's schemes as the current links and
  // notifies the listeners (on the main loop) with them as a JSON array. Links of other schemes
  // are dropped; when none is left nothing happens. False when nothing was kept.
  bool open(std::vector<std::string> links) const;

 private:
  friend class App;
  friend struct detail::AppCore;
  explicit DeepLinks(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::AppCore> core_;
};

// --- Quit signals ---------------------------------------------------------------------------------

// Takes SIGTERM and SIGINT over for the process, to be read by the main loop of an application
// built with Builder::quit_on_signals: each then asks to quit as the end of the bridge input does,
// so the exit sequence runs, the window state is saved and {"exit":0} is written, instead of the
// process ending at once. Blocks them in the calling thread: every thread started afterwards
// inherits the block, so no thread takes one at its default action. Call it first thing in the
// process, before any thread starts. A signal that the process was started with ignored (as a shell
// starts background jobs with SIGINT) stays ignored and is not taken. Answers the signals taken.
// Child processes start with no signal blocked (os::Command), and a restart keeps the block for
// the new run, which takes the signals again.
std::vector<int> take_quit_signals();

// --- The application --------------------------------------------------------------------------

class WeakApp;

// A cheap, copyable handle of the application.
class App {
 public:
  // The main loop; returns the exit code. Call once, on the thread that is to be the main thread.
  // The setup step runs first; when it fails, its error is logged, {"exit":1} is written and 1 is
  // returned. When the App owns its runtime, the runtime is shut down before `run` returns.
  // After a restart request, the process image is replaced by a new run of the same program with
  // the same arguments (unless the builder turned that off).
  int run(RunEventHandler on_run_event = {}) const;

  // Managed state by type. `manage` keeps the first value of a type (false for a later one).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // Null when no state of the type is managed.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }
  // Throws std::logic_error when no state of the type is managed.
  template <class T>
  T& state() const {
    auto found = try_state<T>();
    if (!found) throw_state_not_managed(typeid(T));
    return *found;
  }

  // The shared async runtime. An App that made its own runtime shuts it down and releases it when
  // `run` returns (so that tasks still suspended let go of their App handles): valid until then.
  runtime::Runtime& runtime() const;
  // The main loop. Work queued after the loop ended is dropped.
  boost::asio::any_io_executor main_executor() const;
  void post_main(std::function<void()> fn) const;
  // Whether the caller runs on the thread that called `run`.
  bool on_main_thread() const;

  // Sends an application event to every window: {"event":name,"payload":payload} on the bridge.
  // Names hold only letters, digits, '-', '/', ':' and '_' (ShellError::Kind::InvalidEventName).
  Done emit(std::string_view event, boost::json::value payload) const;
  // Sends an application event to the window labelled `target` only:
  // {"event":name,"target":label,"payload":payload}. Nothing is sent while no such window exists.
  Done emit_to(std::string_view target, std::string_view event, boost::json::value payload) const;

  // Listens to the application events named `event` that `emit` sends (not those sent to one
  // window): the listener runs on the thread that emits, after the event went to the windows, and
  // must return quickly. Answers the id that unlisten takes. A listener removed while an event is
  // being delivered may still receive that one event.
  std::uint64_t listen(std::string_view event, EventListener listener) const;
  void unlisten(std::uint64_t id) const;

  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Creates a window (labels: letters, digits, '-', '/', ':', '_'; unique among live windows).
  // Its page starts loading on the main loop.
  std::expected<Window, ShellError> create_window(WindowBuilder builder) const;

  // Asks to exit (see above). Any thread.
  void exit(int code) const;
  // Asks to exit and then start the program again.
  void restart() const;
  // Whether the bridge's input has ended: nothing the front end was asked can be answered any more.
  bool front_end_gone() const;

  const Context& context() const;
  const PackageInfo& package_info() const { return context().package; }
  const os::Folders& folders() const;
  const PermissionTable& permissions() const;
  // The primary display: the builder's, else the environment's (display_variable), else none.
  std::optional<Display> primary_display() const;
  DeepLinks deep_link() const;
  // The updater's public key from the context (empty when the updater feature is off).
  std::string_view updater_public_key() const;

  Done set_menu(Menu menu) const;
  std::optional<Menu> menu() const;

  bool operator==(const App& other) const { return core_ == other.core_; }

  // A handle that does not keep the application alive (see WeakApp).
  WeakApp downgrade() const;

 private:
  friend class Builder;
  friend class WeakApp;
  friend class Window;
  friend struct detail::AppCore;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  [[noreturn]] static void throw_state_not_managed(std::type_index type);

  std::shared_ptr<detail::AppCore> core_;
};

// A handle of the application for a service that the application's own state owns (a file
// watcher kept in a managed state): holding an App there would make a cycle that keeps the
// application from ever being released. `lock` answers the application while it exists.
class WeakApp {
 public:
  WeakApp() = default;
  std::optional<App> lock() const;

 private:
  friend class App;
  explicit WeakApp(std::weak_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::weak_ptr<detail::AppCore> core_;
};

// --- The builder ------------------------------------------------------------------------------

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& menu(MenuBuilder builder);
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& plugin(Feature feature);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& register_async_scheme(std::string name, AppSchemeHandler handler);
  Builder& register_async_scheme(std::string name, SchemeHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& invoke_handler(AppInvokeHandler handler);
  // The menu item whose event the end of the bridge input delivers (the Quit item); the menu-event
  // handler then decides. Without one, the end of input asks to exit with code 0.
  Builder& quit_on_input_end(std::string menu_item_id);
  // Signals that take_quit_signals took: the main loop reads them, and each asks to quit as the end
  // of the bridge input does. A second one while the application exits changes nothing.
  Builder& quit_on_signals(std::vector<int> signals);

  // The bridge descriptors; default: standard input and output.
  Builder& bridge(os::Fd input, os::Fd output);
  // Uses this runtime instead of making one (the caller then owns its shutdown).
  Builder& runtime(std::shared_ptr<runtime::Runtime> runtime);
  // Options of the runtime the App makes when none is given.
  Builder& runtime_options(runtime::RuntimeOptions options);
  // The primary display, in place of the environment's (std::nullopt: no display at all).
  Builder& display(std::optional<Display> display);
  // Whether `run` replaces the process after a restart request (default true; tests turn it off).
  Builder& relaunch_on_restart(bool on);

  // Builds the application: resolves the folders and the permission table, makes the runtime,
  // opens the bridge output and builds the menu. Nothing runs until App::run.
  std::expected<App, ShellError> build(Context context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);

  struct Settings;
  std::unique_ptr<Settings> settings_;
};

}  // namespace shell
