/*
 * Keeps the shell's windows as records: AppCore creates, changes and destroys them under its
 * mutex, and Window handles read or change them through the same lock. Changes to existing windows
 * go through AppCore::change, which compares every window's record before and after, writes a
 * window line for each visible change and posts the matching window events to the main loop. Page
 * loads, navigations, history steps and scripts run on the main loop, reached through post, and
 * each first checks that the window is not closed. A load generation lets a later load cancel the
 * finish of an earlier one.
 */
#include <cctype>
#include <cmath>

#include "os/log.hpp"
#include "shell/acl.hpp"
#include "shell/core.hpp"
#include "shell/window_state.hpp"

namespace shell {

namespace {

// One logger for the file, created on first use.
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = os::logger("shell::window");
  return logger;
}

// A label is non-empty and made only of letters and digits as isalnum judges them, '-', '/', ':'
// and '_'; the cast keeps bytes above 127 from reaching isalnum as negative values.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Clamps negative logical sizes to zero, scales and rounds to the nearest pixel: 800.4 wide at
// scale 1.5 gives 1200.6, stored as 1201.
PhysicalSize to_physical(LogicalSize size, double scale) {
  return {static_cast<std::uint32_t>(std::lround(std::max(0.0, size.width) * scale)),
          static_cast<std::uint32_t>(std::lround(std::max(0.0, size.height) * scale))};
}

ShellError closed_error(const std::string& label) { return ShellError{ShellError::Kind::WindowClosed, label}; }

// The window line of a record.
std::string line_of(const WindowRecord& r) {
  // The parent is passed as an empty view when the window has none.
  return bridge::window_line(r.label, r.visible, r.focused, r.url, r.closed,
                             r.parent ? std::string_view(*r.parent) : std::string_view());
}

// How many evaluated scripts a window keeps.
constexpr std::size_t kept_scripts = 100;

// Reads one value of a live window's record under the core's mutex; a handle without core or state
// gives WindowNotFound with an empty detail, a closed window gives WindowClosed with its label.
template <class T, class F>
std::expected<T, ShellError> read(const std::shared_ptr<detail::AppCore>& app,
                                  const std::shared_ptr<detail::WindowState>& state, F get) {
  if (!app || !state) return std::unexpected(ShellError{ShellError::Kind::WindowNotFound, ""});
  std::lock_guard lock(app->mutex);
  if (state->record.closed) return std::unexpected(closed_error(state->record.label));
  return get(state->record);
}

}  // namespace

namespace detail {

bool has_scheme(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(address[0]))) return false;
  for (char c : address.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_app_page(std::string_view address) { return origin_of(address) == OriginKind::Local; }

std::string app_page_path(std::string_view address) {
  std::string_view rest = address.substr(address.find("//") + 2);
  const auto path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
  rest.remove_prefix(path_start);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// Locks the core's mutex itself, so it must not be called while that mutex is held.
std::shared_ptr<WindowState> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(mutex);
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second;
}

// Without a display the origin is returned. The sizes are widened to 64 bits so that a window
// larger than the display gets a negative offset rather than a wrapped one: a display 1920 wide
// gives x 560 for a window 800 wide and -40 for one 2000 wide.
PhysicalPosition AppCore::centered(PhysicalSize outer) const {
  if (!display) return {};
  return {static_cast<std::int32_t>((static_cast<std::int64_t>(display->size.width) - outer.width) / 2),
          static_cast<std::int32_t>((static_cast<std::int64_t>(display->size.height) - outer.height) / 2)};
}

// Validates label and address, builds the record outside the lock, then registers it under the
// lock; the duplicate-label check happens there, so a taken label returns LabelTaken only after
// the record and any saved state were prepared.
std::expected<Window, ShellError> AppCore::create_window(WindowBuilder builder) {
  WindowConfig& config = builder.config;
  if (!valid_label(config.label)) return std::unexpected(ShellError{ShellError::Kind::InvalidLabel, config.label});
  if (!has_scheme(config.url)) return std::unexpected(ShellError{ShellError::Kind::InvalidUrl, config.url});

  auto state = std::make_shared<WindowState>();
  WindowRecord& r = state->record;
  r.label = config.label;
  r.url = config.url;
  r.title = config.title;
  r.inner_size = config.inner_size;
  r.min_inner_size = config.min_inner_size;
  // The starting size never goes below the minimum size, per dimension.
  if (r.min_inner_size) {
    r.inner_size.width = std::max(r.inner_size.width, r.min_inner_size->width);
    r.inner_size.height = std::max(r.inner_size.height, r.min_inner_size->height);
  }
  r.resizable = config.resizable;
  r.maximizable = config.maximizable;
  r.theme = config.theme;
  r.background_color = config.background_color;
  r.drag_drop_enabled = config.drag_drop_enabled;
  r.title_bar_style = config.title_bar_style;
  r.hidden_title = config.hidden_title;
  r.traffic_light_position = config.traffic_light_position;
  r.data_store = config.data_store;
  r.visible = config.visible;
  // A hidden window starts unfocused whatever the builder asked.
  r.focused = config.visible && config.focused;
  const double s = scale();
  // A given position is logical and is scaled to pixels; without one the window is centred on the
  // display by its scaled inner size.
  if (config.position) {
    r.position = {static_cast<std::int32_t>(std::lround(config.position->x * s)),
                  static_cast<std::int32_t>(std::lround(config.position->y * s))};
  } else {
    r.position = centered(to_physical(r.inner_size, s));
  }
  state->on_navigation = std::move(config.on_navigation);
  state->on_new_window = std::move(config.on_new_window);
  state->on_page_load = std::move(config.on_page_load);

  // The window-state feature puts a remembered window back where it was.
  if (window_state && std::find(window_state->denylist.begin(), window_state->denylist.end(), r.label) ==
                          window_state->denylist.end()) {
    // Saved sizes are physical, so they are divided by the scale back into logical ones; an entry
    // with zero width or height is ignored, and a saved maximized flag holds only for a
    // maximizable window.
    const auto saved = read_window_states(folders.config / context.window_state_file);
    if (auto found = saved.find(r.label); found != saved.end() && found->second.width > 0 && found->second.height > 0) {
      r.inner_size = {found->second.width / s, found->second.height / s};
      r.position = {found->second.x, found->second.y};
      r.maximized = found->second.maximized && r.maximizable;
    }
  }

  {
    std::lock_guard lock(mutex);
    if (windows.contains(r.label)) return std::unexpected(ShellError{ShellError::Kind::LabelTaken, r.label});
    std::vector<std::string> lines;
    // Focusing the new window takes focus from every other one; their lines and Focused(false)
    // events come before the new window's Focused(true) and line.
    if (r.focused) {
      for (auto& [label, other] : windows) {
        if (other->record.focused) {
          other->record.focused = false;
          lines.push_back(line_of(other->record));
          dispatch_window_event(other, Focused{false});
        }
      }
      dispatch_window_event(state, Focused{true});
    }
    windows.emplace(r.label, state);
    lines.push_back(line_of(r));
    // Written while the lock is held, as change also does, so that lines of different changes
    // cannot interleave.
    for (auto& line : lines) write(std::move(line));
  }

  const std::string url = r.url;
  // The first load runs later on the main loop; the weak pointer makes the posted task do nothing
  // once the core is gone.
  post([weak = weak_from_this(), state, url] {
    if (auto core = weak.lock()) core->load_page(state, url);
  });
  return handle(state);
}

// Snapshots every window's record before running `fn`, because `fn` may touch other windows
// (focus, parent and child links, removal from the map), then diffs each snapshot against the
// record now. A window removed by `fn` is still compared through the snapshot's shared pointer,
// which is how its closed line and Destroyed event go out. A closed window is refused before `fn`
// runs.
Done AppCore::change(const std::shared_ptr<WindowState>& window, const std::function<void(WindowState&)>& fn) {
  std::vector<std::pair<std::shared_ptr<WindowState>, WindowEvent>> events;
  {
    std::lock_guard lock(mutex);
    if (window->record.closed) return std::unexpected(closed_error(window->record.label));
    std::vector<std::pair<std::shared_ptr<WindowState>, WindowRecord>> before;
    before.reserve(windows.size());
    for (auto& [label, w] : windows) before.emplace_back(w, w->record);
    fn(*window);
    const double s = scale();
    std::vector<std::string> lines;
    for (auto& [w, old] : before) {
      const WindowRecord& now = w->record;
      if (now.visible != old.visible || now.focused != old.focused || now.url != old.url || now.closed != old.closed ||
          now.parent != old.parent) {
        lines.push_back(line_of(now));
      }
      if (now.focused != old.focused) events.emplace_back(w, Focused{now.focused});
      if (now.inner_size != old.inner_size) events.emplace_back(w, Resized{to_physical(now.inner_size, s)});
      if (now.position != old.position) events.emplace_back(w, Moved{now.position});
      // A theme reset to none is reported as Light.
      if (now.theme != old.theme) events.emplace_back(w, ThemeChanged{now.theme.value_or(Theme::Light)});
      if (now.closed && !old.closed) events.emplace_back(w, Destroyed{});
    }
    // The events are queued before the lines go out, so that they precede whatever a reader of the
    // lines sends next.
    for (auto& [w, event] : events) dispatch_window_event(std::move(w), std::move(event));
    for (auto& line : lines) write(std::move(line));
  }
  return {};
}

// The handler and the Destroyed cleanup both run on the main loop; the event is posted even when
// no handler is set, so the cleanup still happens.
void AppCore::dispatch_window_event(std::shared_ptr<WindowState> window, WindowEvent event) {
  post([weak = weak_from_this(), window = std::move(window), event = std::move(event)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    const bool destroyed = std::holds_alternative<Destroyed>(event);
    if (core->on_window_event) {
      App app = core->app();
      Window w = core->handle(window);
      core->on_window_event(app, w, event);
    }
    if (destroyed) {
      // The window's handlers may hold handles of it; let them go with the window.
      window->on_navigation = nullptr;
      window->on_new_window = nullptr;
      window->on_page_load = nullptr;
    }
  });
}

// Runs on the main loop: the handler sees a CloseRequested event and may mark it prevented;
// otherwise the window is destroyed. A window already closed asks nothing.
void AppCore::close_requested(const std::shared_ptr<WindowState>& window) {
  {
    std::lock_guard lock(mutex);
    if (window->record.closed) return;
  }
  WindowEvent event = CloseRequested{};
  if (on_window_event) {
    App a = app();
    Window w = handle(window);
    on_window_event(a, w, event);
  }
  // The handler's answer is read back from the same event object it was given.
  if (std::get<CloseRequested>(event).prevented) return;
  (void)destroy_window(window);
}

// The window's state is saved before it is marked closed, since save_window_states skips closed
// records. An already closed window returns WindowClosed; destroying the last open window asks the
// application to exit with no code and no restart.
Done AppCore::destroy_window(const std::shared_ptr<WindowState>& window) {
  const bool remembered = window_state && std::find(window_state->denylist.begin(), window_state->denylist.end(),
                                                    window->record.label) == window_state->denylist.end();
  if (remembered) save_window_states({window});
  bool last = false;
  auto done = change(window, [&](WindowState& w) {
    w.record.closed = true;
    w.record.visible = false;
    w.record.focused = false;
    // A window that goes takes its child-window relations with it; its children stay.
    if (w.record.parent) {
      // `windows` is the core's map, already locked by change.
      if (auto found = windows.find(*w.record.parent); found != windows.end()) std::erase(found->second->record.children, w.record.label);
      w.record.parent.reset();
    }
    for (const auto& child : w.record.children) {
      if (auto found = windows.find(child); found != windows.end()) found->second->record.parent.reset();
    }
    w.record.children.clear();
    windows.erase(w.record.label);
    last = windows.empty();
  });
  if (!done) return done;
  if (last) request_exit(std::nullopt, false);
  return {};
}

// Reads the records under the lock and writes the file after releasing it; closed and denylisted
// windows are skipped, and nothing is written when none remain. A write failure is only logged.
void AppCore::save_window_states(const std::vector<std::shared_ptr<WindowState>>& list) {
  if (!window_state) return;
  std::map<std::string, SavedWindow, std::less<>> entries;
  {
    std::lock_guard lock(mutex);
    const double s = scale();
    for (const auto& w : list) {
      const WindowRecord& r = w->record;
      if (r.closed) continue;
      if (std::find(window_state->denylist.begin(), window_state->denylist.end(), r.label) !=
          window_state->denylist.end()) {
        continue;
      }
      const PhysicalSize size = to_physical(r.inner_size, s);
      entries.emplace(r.label, SavedWindow{size.width, size.height, r.position.x, r.position.y, r.maximized});
    }
  }
  if (entries.empty()) return;
  if (auto saved = shell::save_window_states(folders.config / context.window_state_file, entries); !saved) {
    log()->warn("the window state could not be saved: {}", saved.error().message());
  }
}

// A refusal by the navigation handler leaves the page as it is; an allowed frame navigation loads
// nothing, since only the page target reaches load_page.
void AppCore::navigation(const std::shared_ptr<WindowState>& window, const std::string& url, NavigationTarget target) {
  {
    std::lock_guard lock(mutex);
    if (window->record.closed) return;
  }
  if (window->on_navigation && !window->on_navigation(url)) return;
  if (target == NavigationTarget::Page) load_page(window, url);
}

// Keeps the last 100 scripts, dropping the oldest. The exact texts "history.back()" and
// "history.forward()" also step the history; any other script is only recorded.
void AppCore::evaluate(const std::shared_ptr<WindowState>& window, const std::string& script) {
  {
    std::lock_guard lock(mutex);
    if (window->record.closed) return;
    window->scripts.push_back(script);
    if (window->scripts.size() > kept_scripts) window->scripts.pop_front();
  }
  if (script == "history.back()") step_history(window, -1);
  if (script == "history.forward()") step_history(window, 1);
}

// Works out the target entry under the lock, then asks the navigation handler with the lock
// released. With history [a, b, c] at entry 2, a step of -1 loads b at index 1, and a step of +1
// does nothing because 2 + 1 is not below the size 3.
void AppCore::step_history(const std::shared_ptr<WindowState>& window, int delta) {
  std::string url;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex);
    if (window->record.closed) return;
    const auto steps = static_cast<std::size_t>(delta < 0 ? -delta : delta);
    if (delta < 0 ? window->history_at < steps : window->history_at + steps >= window->history.size()) return;
    index = delta < 0 ? window->history_at - steps : window->history_at + steps;
    url = window->history[index];
  }
  // Like any navigation of the page, the step may be refused: the page and its entry stay.
  if (window->on_navigation && !window->on_navigation(url)) return;
  load_page(window, url, HistoryMove{HistoryMove::Kind::To, index});
}

// Records the new address and load generation through change, reports Started directly and
// Finished from a posted task. A closed window loads nothing and reports neither.
void AppCore::load_page(const std::shared_ptr<WindowState>& window, const std::string& url, HistoryMove move) {
  std::uint64_t generation = 0;
  if (!change(window, [&](WindowState& w) {
        w.record.url = url;
        generation = ++w.load_generation;
        switch (move.kind) {
          case HistoryMove::Kind::Push:
            // A new entry drops every entry after the current one: history [a, b, c] at entry 0,
            // then loading d, gives [a, d] at entry 1.
            if (!w.history.empty()) w.history.resize(w.history_at + 1);
            w.history.push_back(url);
            w.history_at = w.history.size() - 1;
            break;
          case HistoryMove::Kind::To:
            // An index past the end leaves the current entry where it is, though the address still
            // changes.
            if (move.index < w.history.size()) w.history_at = move.index;
            break;
          case HistoryMove::Kind::Stay: break;
        }
      })) {
    return;
  }
  // The end of the load comes later, unless another load of the window supersedes this one.
  post([weak = weak_from_this(), window, url, generation] {
    auto core = weak.lock();
    if (!core) return;
    {
      std::lock_guard lock(core->mutex);
      // A closed window or a newer load of the same window drops this finish: two loads in a row
      // take generations 1 and 2, and only 2 reports Finished.
      if (window->record.closed || window->load_generation != generation) return;
    }
    if (is_app_page(url)) {
      const std::string path = app_page_path(url);
      // A missing app page is only logged; Finished is still reported.
      if (!core->context.assets || !core->context.assets(path)) log()->warn("no app page serves {}", path);
    }
    if (window->on_page_load) {
      Window w = core->handle(window);
      window->on_page_load(w, url, PageLoadEvent::Finished);
    }
  });
  // Started is reported by this call itself, Finished only later by the posted task.
  if (window->on_page_load) {
    Window w = handle(window);
    window->on_page_load(w, url, PageLoadEvent::Started);
  }
}

}  // namespace detail

// --- WindowBuilder ------------------------------------------------------------------------------

WindowBuilder& WindowBuilder::page(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes are stripped so exactly one separates origin and path: "//index.html" and
  // "index.html" give the same address.
  config.url = std::string(app_origin) + "/" + std::string(path);
  return *this;
}

// --- Window ---------------------------------------------------------------------------------------

const std::string& Window::label() const {
  // A handle with no state answers this empty label.
  static const std::string none;
  // The label never changes after creation, so it is read without the lock.
  return state_ ? state_->record.label : none;
}

std::expected<std::string, ShellError> Window::url() const {
  return read<std::string>(app_, state_, [](const WindowRecord& r) { return r.url; });
}
std::expected<WindowRecord, ShellError> Window::record() const {
  return read<WindowRecord>(app_, state_, [](const WindowRecord& r) { return r; });
}
std::expected<bool, ShellError> Window::is_visible() const {
  return read<bool>(app_, state_, [](const WindowRecord& r) { return r.visible; });
}
std::expected<bool, ShellError> Window::is_focused() const {
  return read<bool>(app_, state_, [](const WindowRecord& r) { return r.focused; });
}
std::expected<bool, ShellError> Window::is_minimized() const {
  return read<bool>(app_, state_, [](const WindowRecord& r) { return r.minimized; });
}
std::expected<bool, ShellError> Window::is_maximized() const {
  return read<bool>(app_, state_, [](const WindowRecord& r) { return r.maximized; });
}
std::expected<PhysicalSize, ShellError> Window::inner_size() const {
  // A handle with no core has no scale to read, so it is refused before the read.
  if (!app_) return std::unexpected(ShellError{ShellError::Kind::WindowNotFound, ""});
  const double s = app_->scale();
  return read<PhysicalSize>(app_, state_, [s](const WindowRecord& r) { return to_physical(r.inner_size, s); });
}
// The outer size is reported equal to the inner size.
std::expected<PhysicalSize, ShellError> Window::outer_size() const { return inner_size(); }
std::expected<PhysicalPosition, ShellError> Window::outer_position() const {
  return read<PhysicalPosition>(app_, state_, [](const WindowRecord& r) { return r.position; });
}
// Likewise the inner position is reported as the outer one.
std::expected<PhysicalPosition, ShellError> Window::inner_position() const { return outer_position(); }
// A copy of the kept scripts, oldest first, taken under the lock.
std::expected<std::vector<std::string>, ShellError> Window::evaluated_scripts() const {
  if (!app_ || !state_) return std::unexpected(ShellError{ShellError::Kind::WindowNotFound, ""});
  std::lock_guard lock(app_->mutex);
  if (state_->record.closed) return std::unexpected(closed_error(state_->record.label));
  return std::vector<std::string>(state_->scripts.begin(), state_->scripts.end());
}
std::expected<double, ShellError> Window::scale_factor() const {
  if (!app_) return std::unexpected(ShellError{ShellError::Kind::WindowNotFound, ""});
  const double s = app_->scale();
  return read<double>(app_, state_, [s](const WindowRecord&) { return s; });
}

namespace {
ShellError no_window() { return ShellError{ShellError::Kind::WindowNotFound, ""}; }
}  // namespace

// Each use checks the handle and runs the block as the lambda given to change, with the lock held
// and `w` the window's state; a `return` inside the block only ends the lambda, so the change
// still reports success.
#define VANTREL_WINDOW_CHANGE(body)                          \
  if (!app_ || !state_) return std::unexpected(no_window()); \
  return app_->change(state_, [&]([[maybe_unused]] detail::WindowState& w) body)

Done Window::show() const { VANTREL_WINDOW_CHANGE({ w.record.visible = true; }); }

// A hidden window loses focus too.
Done Window::hide() const {
  VANTREL_WINDOW_CHANGE({
    w.record.visible = false;
    w.record.focused = false;
  });
}

// A hidden or minimized window does not take focus and the call still succeeds; otherwise every
// other window loses focus, and change writes a line for each one that had it.
Done Window::set_focus() const {
  VANTREL_WINDOW_CHANGE({
    if (!w.record.visible || w.record.minimized) return;
    for (auto& [label, other] : app_->windows) {
      if (other.get() != &w) other->record.focused = false;
    }
    w.record.focused = true;
  });
}

// Minimizing drops focus; unminimize does not give it back.
Done Window::minimize() const {
  VANTREL_WINDOW_CHANGE({
    w.record.minimized = true;
    w.record.focused = false;
  });
}

Done Window::unminimize() const { VANTREL_WINDOW_CHANGE({ w.record.minimized = false; }); }

// A window that is not maximizable stays as it is, without an error.
Done Window::maximize() const {
  VANTREL_WINDOW_CHANGE({
    if (w.record.maximizable) w.record.maximized = true;
  });
}

Done Window::unmaximize() const { VANTREL_WINDOW_CHANGE({ w.record.maximized = false; }); }

// Un-maximizing is always allowed; maximizing only for a maximizable window.
Done Window::toggle_maximize() const {
  VANTREL_WINDOW_CHANGE({
    if (w.record.maximized) {
      w.record.maximized = false;
    } else if (w.record.maximizable) {
      w.record.maximized = true;
    }
  });
}

Done Window::set_title(std::string title) const { VANTREL_WINDOW_CHANGE({ w.record.title = std::move(title); }); }

// The requested size is raised to the minimum size, per dimension.
Done Window::set_size(LogicalSize size) const {
  VANTREL_WINDOW_CHANGE({
    if (w.record.min_inner_size) {
      size.width = std::max(size.width, w.record.min_inner_size->width);
      size.height = std::max(size.height, w.record.min_inner_size->height);
    }
    w.record.inner_size = size;
  });
}

Done Window::set_position(PhysicalPosition position) const { VANTREL_WINDOW_CHANGE({ w.record.position = position; }); }

// Centres by the window's scaled inner size; without a display the position becomes the origin.
Done Window::center() const {
  VANTREL_WINDOW_CHANGE({ w.record.position = app_->centered(to_physical(w.record.inner_size, app_->scale())); });
}

Done Window::set_theme(std::optional<Theme> theme) const { VANTREL_WINDOW_CHANGE({ w.record.theme = theme; }); }

Done Window::hide_controls() const { VANTREL_WINDOW_CHANGE({ w.record.controls_hidden = true; }); }

// Brings the window forward by making it visible, as show does.
Done Window::order_front() const { VANTREL_WINDOW_CHANGE({ w.record.visible = true; }); }

// An empty handle or one of another core gives WindowNotFound. A refusal inside the lambda cannot
// be returned through change, which succeeds, so it is carried out in `refused`.
Done Window::add_child(const Window& child) const {
  if (!app_ || !state_ || !child.state_ || child.app_ != app_) return std::unexpected(no_window());
  std::optional<ShellError> refused;
  auto done = app_->change(state_, [&](detail::WindowState& w) {
    WindowRecord& c = child.state_->record;
    if (c.closed) {
      refused = closed_error(c.label);
      return;
    }
    // Neither the window itself nor any window it is a child of, however far up.
    for (const detail::WindowState* up = &w;;) {
      // Meeting the child while walking up from this window would make a cycle, reported as
      // InvalidLabel with the child's label; the walk stops at a window with no parent or whose
      // parent is no longer in the map.
      if (up == child.state_.get()) {
        refused = ShellError{ShellError::Kind::InvalidLabel, c.label};
        return;
      }
      if (!up->record.parent) break;
      auto found = app_->windows.find(*up->record.parent);
      if (found == app_->windows.end()) break;
      up = found->second.get();
    }
    // A child that moves first leaves its old parent's list.
    if (c.parent) {
      if (auto found = app_->windows.find(*c.parent); found != app_->windows.end()) {
        std::erase(found->second->record.children, c.label);
      }
    }
    c.parent = w.record.label;
    w.record.children.push_back(c.label);
  });
  if (!done) return done;
  if (refused) return std::unexpected(*refused);
  return {};
}

// A window that is not this one's child is left alone and the call succeeds.
Done Window::remove_child(const Window& child) const {
  if (!app_ || !state_ || !child.state_ || child.app_ != app_) return std::unexpected(no_window());
  return app_->change(state_, [&](detail::WindowState& w) {
    WindowRecord& c = child.state_->record;
    if (c.parent != w.record.label) return;
    std::erase(w.record.children, c.label);
    c.parent.reset();
  });
}

#undef VANTREL_WINDOW_CHANGE

namespace {

// Queues `fn` for the main loop when the window is still there.
Done queue(const std::shared_ptr<detail::AppCore>& app, const std::shared_ptr<detail::WindowState>& state,
           std::function<void(detail::AppCore&)> fn) {
  // Checks the window and the loop before posting, so a closed window gives WindowClosed and an
  // ended loop gives Stopped at once; the posted task does nothing if the core is gone by the time
  // it runs.
  if (!app || !state) return std::unexpected(no_window());
  {
    std::lock_guard lock(app->mutex);
    if (state->record.closed) return std::unexpected(closed_error(state->record.label));
  }
  if (app->loop_stopped) return std::unexpected(ShellError{ShellError::Kind::Stopped, ""});
  app->post([weak = std::weak_ptr<detail::AppCore>(app), fn = std::move(fn)] {
    if (auto core = weak.lock()) fn(*core);
  });
  return {};
}

}  // namespace

// The close runs on the main loop through close_requested, so the window-event handler can still
// prevent it.
Done Window::close() const {
  return queue(app_, state_, [state = state_](detail::AppCore& core) { core.close_requested(state); });
}

// Destroys at once on the calling thread, with no CloseRequested event and no way to prevent it.
Done Window::destroy() const {
  if (!app_ || !state_) return std::unexpected(no_window());
  return app_->destroy_window(state_);
}

// Only the scheme is checked here; the navigation handler is asked later, on the main loop.
Done Window::navigate(std::string url) const {
  if (!detail::has_scheme(url)) return std::unexpected(ShellError{ShellError::Kind::InvalidUrl, url});
  return queue(app_, state_, [state = state_, url = std::move(url)](detail::AppCore& core) {
    core.navigation(state, url, NavigationTarget::Page);
  });
}

// The address is read when the task runs, not when reload is called, and the history stays on its
// current entry.
Done Window::reload() const {
  return queue(app_, state_, [state = state_](detail::AppCore& core) {
    std::string url;
    {
      std::lock_guard lock(core.mutex);
      url = state->record.url;
    }
    core.load_page(state, url, detail::HistoryMove{detail::HistoryMove::Kind::Stay});
  });
}

Done Window::eval(std::string script) const {
  return queue(app_, state_,
               [state = state_, script = std::move(script)](detail::AppCore& core) { core.evaluate(state, script); });
}

// Like navigate, but for a frame target an allowed address loads nothing.
Done Window::page_navigation(std::string url, NavigationTarget target) const {
  if (!detail::has_scheme(url)) return std::unexpected(ShellError{ShellError::Kind::InvalidUrl, url});
  return queue(app_, state_,
               [state = state_, url = std::move(url), target](detail::AppCore& core) { core.navigation(state, url, target); });
}

// The new-window handler is consulted, but even when it allows the window none is created; an
// allowed request is only logged. The address is not checked for a scheme.
Done Window::page_new_window(std::string url) const {
  return queue(app_, state_, [state = state_, url = std::move(url)](detail::AppCore&) {
    if (state->on_new_window && state->on_new_window(url) == NewWindowResponse::Allow) {
      log()->info("a page asked for a new window; the headless shell opens none");
    }
  });
}

}  // namespace shell
