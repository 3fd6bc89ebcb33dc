#pragma once

// Windows of the headless shell. A window is a record (label, address, title, visibility, focus,
// size, ...) kept by the application object; a `Window` is a cheap copyable handle to one.
//
// Threads. Every operation may be called from any thread. State changes (show, hide, focus,
// minimise, size, ...) apply at once under the shell's lock, so a read right after sees them;
// handlers (the window-event handler, the page-load, navigation and new-window handlers) always
// run on the main loop thread. Requests that a handler decides (close, navigate) are queued to the
// main loop and decided there. Each operation answers a result that callers may ignore; an
// operation on a destroyed window answers ShellError::Kind::WindowClosed.
//
// Page loads. A window loads its page after creation, and again on every allowed navigation:
// PageLoadEvent::Started (the window's address is the new one from here on), then Finished. An app
// page ("app://localhost/<path>") is looked up with the context's AssetResolver (a missing page
// is logged); other addresses load without it (the headless web view only records the address).

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/error.hpp"

namespace shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

enum class Theme { Light, Dark };

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

enum class TitleBarStyle {
  Visible,      // the platform's title bar
  Transparent,  // transparent title bar, content below it
  Overlay,      // transparent title bar drawn over content that fills the window
};

enum class PageLoadEvent { Started, Finished };

// The identifier of a web view's own website data store (cookies, storage), apart from the
// default store that web views without one share.
using DataStoreId = std::array<std::uint8_t, 16>;

enum class NewWindowResponse { Allow, Deny };

// Where a navigation happens: the window's own page or a frame inside it.
enum class NavigationTarget { Page, Frame };

class Window;

// --- Window events ----------------------------------------------------------------------------

// The user (or `Window::close`) asked to close the window. A handler may keep it open with
// prevent(); otherwise the window is destroyed after the handler.
struct CloseRequested {
  void prevent() { prevented = true; }
  bool prevented = false;
};
// The window is gone (closed, or destroyed directly).
struct Destroyed {};
struct Focused {
  bool focused = false;
};
struct Resized {
  PhysicalSize size;
};
struct Moved {
  PhysicalPosition position;
};
struct ThemeChanged {
  Theme theme = Theme::Light;
};

struct WindowEvent : std::variant<CloseRequested, Destroyed, Focused, Resized, Moved, ThemeChanged> {
  using variant::variant;
};

// --- Window settings --------------------------------------------------------------------------

// Called for every navigation of the window's page and of its frames; false cancels it (the page
// stays).
using NavigationHandler = std::function<bool(const std::string& url)>;
// Called when the page asks for a new window; Allow is recorded, nothing opens headlessly.
using NewWindowHandler = std::function<NewWindowResponse(const std::string& url)>;
using PageLoadHandler = std::function<void(Window& window, const std::string& url, PageLoadEvent event)>;

struct WindowConfig {
  std::string label;
  // The address loaded at creation: an app page given to `WindowBuilder::page` becomes
  // "app://localhost/<path>".
  std::string url = "app://localhost/index.html";
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  // Logical position; empty: centred on the primary display (at 0,0 without one).
  std::optional<LogicalPosition> position;
  bool resizable = true;
  bool maximizable = true;
  bool visible = true;
  bool focused = true;  // focus when shown at creation
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;
  std::optional<Theme> theme;  // empty: follows the system
  std::optional<Color> background_color;
  bool drag_drop_enabled = true;  // the shell's own file drop handling
  std::optional<DataStoreId> data_store;  // empty: the default store
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  PageLoadHandler on_page_load;
};

// Builds the settings of a window for `App::create_window`.
class WindowBuilder {
 public:
  explicit WindowBuilder(std::string label) { config.label = std::move(label); }

  // An app page path such as "index.html" or "splash": "app://localhost/<path>".
  WindowBuilder& page(std::string_view path);
  // Any address, loaded as given.
  WindowBuilder& url(std::string address) {
    config.url = std::move(address);
    return *this;
  }
  WindowBuilder& title(std::string text) {
    config.title = std::move(text);
    return *this;
  }
  WindowBuilder& inner_size(double width, double height) {
    config.inner_size = {width, height};
    return *this;
  }
  WindowBuilder& min_inner_size(double width, double height) {
    config.min_inner_size = LogicalSize{width, height};
    return *this;
  }
  WindowBuilder& position(double x, double y) {
    config.position = LogicalPosition{x, y};
    return *this;
  }
  WindowBuilder& center() {
    config.position.reset();
    return *this;
  }
  WindowBuilder& resizable(bool on) {
    config.resizable = on;
    return *this;
  }
  WindowBuilder& maximizable(bool on) {
    config.maximizable = on;
    return *this;
  }
  WindowBuilder& visible(bool on) {
    config.visible = on;
    return *this;
  }
  WindowBuilder& focused(bool on) {
    config.focused = on;
    return *this;
  }
  WindowBuilder& title_bar_style(TitleBarStyle style) {
    config.title_bar_style = style;
    return *this;
  }
  WindowBuilder& hidden_title(bool on) {
    config.hidden_title = on;
    return *this;
  }
  WindowBuilder& traffic_light_position(double x, double y) {
    config.traffic_light_position = LogicalPosition{x, y};
    return *this;
  }
  WindowBuilder& theme(std::optional<Theme> theme) {
    config.theme = theme;
    return *this;
  }
  WindowBuilder& background_color(Color color) {
    config.background_color = color;
    return *this;
  }
  // Off: dropped files reach the page as ordinary HTML drag-and-drop events.
  WindowBuilder& drag_drop_enabled(bool on) {
    config.drag_drop_enabled = on;
    return *this;
  }
  WindowBuilder& data_store_identifier(DataStoreId id) {
    config.data_store = id;
    return *this;
  }
  WindowBuilder& on_navigation(NavigationHandler handler) {
    config.on_navigation = std::move(handler);
    return *this;
  }
  WindowBuilder& on_new_window(NewWindowHandler handler) {
    config.on_new_window = std::move(handler);
    return *this;
  }
  WindowBuilder& on_page_load(PageLoadHandler handler) {
    config.on_page_load = std::move(handler);
    return *this;
  }

  WindowConfig config;
};

// A copy of a window's record.
struct WindowRecord {
  std::string label;
  std::string url;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool closed = false;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  PhysicalPosition position;  // outer position in physical pixels
  bool resizable = true;
  bool maximizable = true;
  std::optional<Theme> theme;
  std::optional<Color> background_color;
  bool drag_drop_enabled = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;
  bool controls_hidden = false;  // the standard window buttons
  std::optional<DataStoreId> data_store;
  std::optional<std::string> parent;  // the label of the window this one is a child window of
  std::vector<std::string> children;  // labels of its child windows, topmost last
};

namespace detail {
struct AppCore;
struct WindowState;
}  // namespace detail

using Done = std::expected<void, ShellError>;

class Window {
 public:
  Window() = default;

  const std::string& label() const;
  // The current address of the window's page.
  std::expected<std::string, ShellError> url() const;
  std::expected<WindowRecord, ShellError> record() const;

  std::expected<bool, ShellError> is_visible() const;
  std::expected<bool, ShellError> is_focused() const;
  std::expected<bool, ShellError> is_minimized() const;
  std::expected<bool, ShellError> is_maximized() const;
  // Headless windows have no decorations: outer size = inner size, in physical pixels.
  std::expected<PhysicalSize, ShellError> inner_size() const;
  std::expected<PhysicalSize, ShellError> outer_size() const;
  std::expected<PhysicalPosition, ShellError> outer_position() const;
  // The position of the content area, in physical pixels: the outer position headlessly.
  std::expected<PhysicalPosition, ShellError> inner_position() const;
  // The primary display's scale factor, 1 without a display.
  std::expected<double, ShellError> scale_factor() const;

  Done show() const;
  Done hide() const;
  // Gives the window the focus (others lose it) when it is visible and not minimised.
  Done set_focus() const;
  Done minimize() const;
  Done unminimize() const;
  Done maximize() const;
  Done unmaximize() const;
  Done toggle_maximize() const;
  Done set_title(std::string title) const;
  Done set_size(LogicalSize size) const;
  Done set_position(PhysicalPosition position) const;
  // Centres the window on the primary display (at 0,0 without one).
  Done center() const;
  // Empty: follows the system (light headlessly).
  Done set_theme(std::optional<Theme> theme) const;
  // Hides the standard window buttons (close, minimise, zoom).
  Done hide_controls() const;

  // Makes `child` a child window of this one, ordered above this window and its other children;
  // a child of another window moves here. A window cannot become a child of itself or of one of
  // its own children (ShellError::Kind::InvalidLabel).
  Done add_child(const Window& child) const;
  // Ends `child`'s relation to this window; nothing when it is not a child of this one.
  Done remove_child(const Window& child) const;
  // Shows the window in front of the others without giving it the focus.
  Done order_front() const;

  // A close request, as the window's close button makes: CloseRequested on the main loop, which a
  // handler may prevent; otherwise the window is destroyed (Destroyed).
  Done close() const;
  // Destroys the window at once, without a close request.
  Done destroy() const;
  // Loads `url` in the window: passes through the navigation handler first (on the main loop).
  Done navigate(std::string url) const;
  // Loads the current address again (on the main loop): no history entry, no navigation decision.
  Done reload() const;
  // Evaluates a script in the page (on the main loop), without waiting for its result.
  Done eval(std::string script) const;
  // The scripts evaluated so far, oldest first (the last 100).
  std::expected<std::vector<std::string>, ShellError> evaluated_scripts() const;

  // What the page's web view does on its own, for the headless backend and tests. Queued to the
  // main loop like a real web view's requests.
  // A navigation of the page or of one of its frames (a frame's allowed navigation loads nothing
  // the window records).
  Done page_navigation(std::string url, NavigationTarget target = NavigationTarget::Page) const;
  // A request of the page to open a new window.
  Done page_new_window(std::string url) const;

  bool operator==(const Window& other) const { return state_ == other.state_; }

 private:
  friend struct detail::AppCore;
  Window(std::shared_ptr<detail::AppCore> app, std::shared_ptr<detail::WindowState> state)
      : app_(std::move(app)), state_(std::move(state)) {}

  std::shared_ptr<detail::AppCore> app_;
  std::shared_ptr<detail::WindowState> state_;
};

}  // namespace shell
