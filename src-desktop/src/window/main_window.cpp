/*
 * Builds the main window and its three rules. The navigation rule lets app pages and render frames
 * load and sends the rest to open_outside. The new-window rule always refuses. The page-load rule
 * pulls the window back to the front end's root when its own page starts loading a render address.
 * build_window first reads the window-state file and the primary display to choose the first size.
 */
#include "window/main_window.hpp"

#include <utility>

#include "os/files.hpp"
#include "os/log.hpp"
#include "shell/assets.hpp"
#include "window/main_size.hpp"

namespace window {

std::string window_title(const shell::App& app) {
  const std::string& name = app.context().product_name;
  // An empty product name falls back to the fixed title.
  return name.empty() ? std::string("Vantrel") : name;
}

bool allow_main_navigation(const std::string& address, const Opener& opener) {
  // app_page is called without a development origin, so no http or https address counts as an app
  // page here.
  if (app_page(address) || render_frame(address)) return true;
  open_outside(address, opener);
  return false;
}

shell::NewWindowResponse refuse_new_window(const std::string& address, const Opener& opener) {
  open_outside(address, opener);
  return shell::NewWindowResponse::Deny;
}

void on_main_page_load(shell::Window& window, const std::string& address, shell::PageLoadEvent event,
                       const std::optional<std::string>& home) {
  if (event != shell::PageLoadEvent::Started || !render_frame(address)) return;
  os::logger("window")->warn("the window started loading an HTML render; going back to the app");
  // build_window always sets home; without one, the rule would only log.
  if (home) (void)window.navigate(*home);
}

namespace {

// The window-state file, or nothing when it cannot be read.
std::optional<std::string> read_window_state(const shell::App& app) {
  const auto& config = app.folders().config;
  if (config.empty()) return std::nullopt;
  auto text = os::read_file(config / app.context().window_state_file);
  // A failed read and an empty inner result both count as no saved state.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace

std::expected<shell::Window, shell::ShellError> build_window(const shell::App& app, Opener opener) {
  const auto state = read_window_state(app);
  std::optional<LogicalSize> display;
  // A display whose scale is not positive counts as unknown, so main_window_size falls back to
  // main_default_size.
  if (auto primary = app.primary_display(); primary && primary->scale > 0) display = primary->logical_size();
  const LogicalSize size =
      main_window_size(state ? std::optional<std::string_view>(*state) : std::nullopt, display);

  // The root of the embedded front end; the page-load rule returns there.
  const std::optional<std::string> home = std::string(shell::app_origin) + "/";

  shell::WindowBuilder builder{std::string(main_label)};
  builder.page(main_page)
      .title(window_title(app))
      .inner_size(size.width, size.height)
      .min_inner_size(main_min_size.width, main_min_size.height)
      .resizable(true)
      .maximizable(true)
      .center()
      .visible(false)
      .title_bar_style(shell::TitleBarStyle::Overlay)
      .hidden_title(true)
      .traffic_light_position(main_controls_inset.x, main_controls_inset.y)
      .theme(std::nullopt)
      .drag_drop_enabled(false)
      .on_navigation([opener](const std::string& address) { return allow_main_navigation(address, opener); })
      .on_new_window([opener](const std::string& address) { return refuse_new_window(address, opener); })
      .on_page_load([home](shell::Window& window, const std::string& address, shell::PageLoadEvent event) {
        on_main_page_load(window, address, event, home);
      });
  return app.create_window(std::move(builder));
}

}  // namespace window
