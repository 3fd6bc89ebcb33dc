#pragma once

// Inside the application object: the state that App, Window and DeepLinks handles share. Only the
// shell's own sources include this.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace shell::detail {

struct WindowState {
  // Guarded by AppCore::mutex.
  WindowRecord record;
  std::uint64_t load_generation = 0;
  std::map<std::uint64_t, std::string> page_listeners;  // listener id -> event name
  // The page's history: the addresses loaded, and the entry shown. Changed on the main loop only.
  std::vector<std::string> history;
  std::size_t history_at = 0;
  std::deque<std::string> scripts;  // evaluated, oldest first

  // Set at creation; called on the main loop only; released there when the window is gone.
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  PageLoadHandler on_page_load;
};

struct Loop;

// How a page load moves through the window's history: a new entry after the current one (a
// navigation), to the entry `index` (back or forward), or not at all (a reload).
struct HistoryMove {
  enum class Kind { Push, To, Stay } kind = Kind::Push;
  std::size_t index = 0;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppCore();
  ~AppCore();

  // --- Fixed at build ---
  Context context;
  os::Folders folders;
  PermissionTable permissions;
  std::vector<std::string> registered_schemes;
  std::map<std::string, AppSchemeHandler, std::less<>> schemes;
  SetupHandler setup;
  MenuEventHandler on_menu_event;
  WindowEventHandler on_window_event;
  AppInvokeHandler invoke;
  RunEventHandler on_run_event;  // given to run
  std::optional<std::string> quit_item;
  std::vector<int> quit_signals;
  std::optional<WindowStateFeature> window_state;
  bool dialog = false;
  bool deep_link = false;
  bool process = false;
  bool updater = false;
  std::optional<Display> display;
  bool relaunch = true;
  std::shared_ptr<runtime::Runtime> runtime;
  bool owns_runtime = false;
  std::unique_ptr<Loop> loop;
  std::shared_ptr<bridge::Output> output;
  os::Fd input;
  int bridge_stdout = -1;  // our duplicate of descriptor 1 when the bridge took standard output
  std::shared_ptr<const Channel::Sink> channels;
  std::shared_ptr<const Channel::Open> channels_open;
  std::shared_ptr<const Channel::WriterSink> channels_writer;

  // --- Run state ---
  std::atomic<std::thread::id> main_thread{};
  std::atomic<bool> loop_stopped{false};
  // The bridge's input has ended: the front end is gone and can answer nothing more.
  std::atomic<bool> input_ended{false};
  std::thread reader;
  os::Fd wake_read;
  os::Fd wake_write;

  // --- Guarded by `mutex` ---
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
  std::optional<Menu> menu;
  std::optional<std::vector<std::string>> deep_links;
  std::map<std::uint64_t, DeepLinkListener> deep_link_listeners;
  // The core's own listeners of application events: id -> (event name, listener).
  std::map<std::uint64_t, std::pair<std::string, EventListener>> event_listeners;
  std::uint64_t next_id = 1;
  bool exiting = false;
  bool restart_requested = false;
  int exit_code = 0;

  mutable std::mutex states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  App app() { return App(shared_from_this()); }
  Window handle(std::shared_ptr<WindowState> state) { return Window(shared_from_this(), std::move(state)); }
  std::shared_ptr<WindowState> find_window(std::string_view label) const;

  // Runs `fn` on the main loop; dropped once the loop has ended. An exception is logged.
  void post(std::function<void()> fn);
  bool on_main_thread() const { return main_thread.load() == std::this_thread::get_id(); }
  void write(std::string line) {
    if (output) output->write_line(std::move(line));
  }
  double scale() const { return display ? display->scale : 1.0; }

  // --- Windows (window.cpp) ---
  std::expected<Window, ShellError> create_window(WindowBuilder builder);
  // Applies `fn` to the window's record under the lock; writes the window line of every window
  // whose visible, focused, url or closed changed, and queues the window events of the changes.
  Done change(const std::shared_ptr<WindowState>& window, const std::function<void(WindowState&)>& fn);
  void dispatch_window_event(std::shared_ptr<WindowState> window, WindowEvent event);
  // Main loop: the close request of the window's close button.
  void close_requested(const std::shared_ptr<WindowState>& window);
  Done destroy_window(const std::shared_ptr<WindowState>& window);
  // Main loop: a navigation of the page or a frame, decided by the navigation handler.
  void navigation(const std::shared_ptr<WindowState>& window, const std::string& url, NavigationTarget target);
  void load_page(const std::shared_ptr<WindowState>& window, const std::string& url, HistoryMove move = {});
  // Main loop: a script evaluated in the window's page.
  void evaluate(const std::shared_ptr<WindowState>& window, const std::string& script);
  // Main loop: a step of `delta` entries through the window's history, decided by the navigation
  // handler; nothing at either end.
  void step_history(const std::shared_ptr<WindowState>& window, int delta);
  void save_window_states(const std::vector<std::shared_ptr<WindowState>>& windows);
  PhysicalPosition centered(PhysicalSize outer) const;

  // --- Run (app.cpp) ---
  void start();
  void request_exit(std::optional<int> code, bool restart);
  void exit_requested(std::optional<int> code, bool restart);
  void finish(int code, bool restart, bool exit_event);
  void start_reader();
  // Main loop: carries out one message of the bridge input.
  void handle_message(bridge::Incoming message);
  // The Quit item's event, or without one an exit request with 0: what the end of the bridge input
  // and the quit signals ask for.
  void quit();
  // Main loop: reads the quit signals from a signalfd (nothing when none were given).
  void watch_signals();
  void await_signal();
  void deliver_menu_event(const std::string& id);
  void teardown();
};

// Whether `address` is an app page: the app scheme with the host "localhost".
bool is_app_page(std::string_view address);
// The path of an app page address ("/" when it has none), without query and fragment.
std::string app_page_path(std::string_view address);
// Whether `address` starts with a URL scheme.
bool has_scheme(std::string_view address);

}  // namespace shell::detail
