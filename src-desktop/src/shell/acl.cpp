/*
 * Decides which shell calls a page may make, from a table built out of capabilities.
 * resolve_permissions checks each capability's identifier and calls against the fixed list of
 * known calls, then maps every granted call to the window labels, web view labels and origin kind
 * that may use it. decide_call classifies the calling page's address and either refuses at once or
 * hands off to decide. decide searches that call's entries for one whose origin matches and whose
 * labels include the caller. Every refusal carries the same message format naming the call.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

namespace shell {

namespace {

// The shell's own calls, by feature. Only the names matter: a page may call nothing else, and a
// capability may grant nothing else.
constexpr std::array kCalls = std::to_array<std::string_view>({
    // application events
    "event:listen", "event:unlisten", "event:emit", "event:emit_to",
    // windows
    "window:create", "window:get_all_windows", "window:scale_factor", "window:inner_position",
    "window:outer_position", "window:inner_size", "window:outer_size", "window:is_fullscreen",
    "window:is_minimized", "window:is_maximized", "window:is_focused", "window:is_decorated",
    "window:is_resizable", "window:is_maximizable", "window:is_closable", "window:is_visible", "window:title",
    "window:theme", "window:current_monitor", "window:primary_monitor", "window:available_monitors",
    "window:center", "window:request_user_attention", "window:set_resizable", "window:set_maximizable",
    "window:set_closable", "window:set_title", "window:maximize", "window:unmaximize", "window:minimize",
    "window:unminimize", "window:show", "window:hide", "window:close", "window:destroy",
    "window:set_decorations", "window:set_always_on_top", "window:set_size", "window:set_min_size",
    "window:set_max_size", "window:set_position", "window:set_fullscreen", "window:set_focus",
    "window:set_icon", "window:set_cursor_icon", "window:start_dragging", "window:start_resize_dragging",
    "window:set_progress_bar", "window:set_title_bar_style", "window:set_theme", "window:toggle_maximize",
    "window:set_background_color",
    // web views
    "webview:create_webview", "webview:get_all_webviews", "webview:webview_position", "webview:webview_size",
    "webview:webview_close", "webview:set_webview_size", "webview:set_webview_position",
    "webview:set_webview_focus", "webview:set_webview_zoom", "webview:webview_show", "webview:webview_hide",
    "webview:print", "webview:clear_all_browsing_data",
    // the application
    "app:version", "app:name", "app:identifier", "app:app_show", "app:app_hide", "app:default_window_icon",
    "app:set_app_theme",
    // paths
    "path:resolve_directory", "path:resolve", "path:normalize", "path:join", "path:dirname", "path:extname",
    "path:basename", "path:is_absolute",
    // menus
    "menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at", "menu:items",
    "menu:get", "menu:popup", "menu:create_default", "menu:set_as_app_menu", "menu:set_as_window_menu",
    "menu:set_text", "menu:set_enabled", "menu:set_accelerator",
    // tray
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_menu", "tray:set_tooltip",
    "tray:set_title", "tray:set_visible",
    // images and resources
    "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size", "resources:close",
    // features
    "dialog:open", "dialog:save", "dialog:message", "dialog:ask", "dialog:confirm", "deep-link:get_current",
    "deep-link:register", "deep-link:unregister", "deep-link:is_registered", "log:log", "process:exit",
    "process:restart", "updater:check", "updater:download", "updater:install", "updater:download_and_install",
    "window-state:save_window_state", "window-state:restore_state", "window-state:filename"});

// Exact, case-sensitive linear search; an empty list never matches.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Compares bytes case-insensitively, so "APP" equals "app"; the cast to unsigned char keeps
// std::tolower defined for bytes above 127. Different lengths fail at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The scheme of an address ("" when it has none), as the URL grammar spells one.
std::string_view scheme_of(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = address.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

// decide and decide_call both use this, so every denied call gets the same text, whatever the
// reason.
std::unexpected<std::string> refusal(std::string_view call) {
  return std::unexpected("Command " + std::string(call) + " not allowed by ACL");
}

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const std::string_view> known_shell_calls() { return kCalls; }

// Exact, case-sensitive match against the fixed list; "Event:listen" is unknown.
bool is_known_shell_call(std::string_view name) {
  return std::find(kCalls.begin(), kCalls.end(), name) != kCalls.end();
}

// Both capabilities grant only to Local pages, one to the window labelled "main" and one to
// "splash"; neither lists any web view labels.
std::vector<Capability> default_capabilities() {
  return {
      Capability{"default",
                 {"main"},
                 {},
                 OriginKind::Local,
                 {"event:listen", "event:unlisten", "window:start_dragging", "window:toggle_maximize",
                  "window:set_theme", "dialog:open", "deep-link:get_current"}},
      Capability{"splash",
                 {"splash"},
                 {},
                 OriginKind::Local,
                 {"event:listen", "event:unlisten", "window:start_dragging", "window:toggle_maximize"}},
  };
}

// The first duplicate identifier or unknown call fails the whole build and no partial table is
// returned. A call granted by several capabilities gets one entry per capability, and any one of
// them can allow it.
std::expected<PermissionTable, std::string> resolve_permissions(const std::vector<Capability>& capabilities) {
  PermissionTable table;
  std::set<std::string, std::less<>> seen;
  for (const auto& capability : capabilities) {
    if (!seen.insert(capability.identifier).second) {
      return std::unexpected("capability `" + capability.identifier + "` is declared twice");
    }
    for (const auto& call : capability.calls) {
      if (!is_known_shell_call(call)) {
        return std::unexpected("capability `" + capability.identifier + "` grants the unknown call `" + call + "`");
      }
      table.allowed[call].push_back(AclEntry{capability.origin, capability.windows, capability.webviews});
    }
  }
  return table;
}

// Only the scheme "app" (any case) with the host exactly "localhost" counts as Local; everything
// else, including addresses with no scheme, is Remote.
OriginKind origin_of(std::string_view address) {
  const std::string_view scheme = scheme_of(address);
  if (!iequals(scheme, "app")) return OriginKind::Remote;
  // The app origin: exactly the host "localhost" (any port, path, query or fragment).
  std::string_view rest = address.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return OriginKind::Remote;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of(":/?#");
  return rest.substr(0, end) == "localhost" ? OriginKind::Local : OriginKind::Remote;
}

// An address without a scheme never counts as a registered-scheme page.
bool scheme_page(std::string_view address, std::span<const std::string> registered_schemes) {
  const std::string_view scheme = scheme_of(address);
  if (scheme.empty()) return false;
  return std::any_of(registered_schemes.begin(), registered_schemes.end(),
                     [&](const std::string& registered) { return iequals(scheme, registered); });
}

// An entry applies only when its origin kind equals the caller's. The caller's label may appear in
// either the windows or the web views list. A call with no entries, or no matching entry, is
// refused.
std::expected<void, std::string> decide(const PermissionTable& table, std::string_view call,
                                        std::string_view window_label, OriginKind origin) {
  if (auto found = table.allowed.find(call); found != table.allowed.end()) {
    for (const auto& entry : found->second) {
      if (entry.origin != origin) continue;
      if (contains(entry.windows, window_label) || contains(entry.webviews, window_label)) return {};
    }
  }
  return refusal(call);
}

std::expected<void, std::string> decide_call(const PermissionTable& table, std::string_view call,
                                             std::string_view window_label,
                                             std::optional<std::string_view> address,
                                             std::span<const std::string> registered_schemes) {
  // A caller with no address is judged as Remote, so only capabilities granted to Remote origins
  // can allow its calls.
  if (!address) return decide(table, call, window_label, OriginKind::Remote);
  // Pages served from a registered scheme are refused every call before the table is consulted,
  // whatever the capabilities grant.
  if (scheme_page(*address, registered_schemes)) return refusal(call);
  return decide(table, call, window_label, origin_of(*address));
}

}  // namespace shell
