#pragma once

// Which window may make which of the shell's own calls ("event:listen", "window:set_theme", ...).
//
// The application's own commands never pass through here: every call that is not a shell call goes
// to the invocation handler without a check. Shell calls are decided by a permission table that is
// resolved once, at build, from the capabilities of the application context:
//
//   capabilities (named grant sets: windows, origins, calls)
//        -> PermissionTable (per call: the entries that allow it)
//        -> decide_call(table, call, window, calling page's address, registered schemes)
//
// A page that the application's own URI schemes serve (the render scheme's agent-written HTML) is
// not the application's page: it makes no shell call at all, in any window, whatever the
// capabilities grant. Otherwise it could listen to every application event or read the current deep
// link from inside the main window.
//
// A refused call fails with "Command {name} not allowed by ACL", {name} being the call's full name
// as the page sent it. A name that the shell does not know is refused with the same text.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Where the calling page comes from.
enum class OriginKind {
  Local,   // the application's own pages: the app origin
  Remote,  // any other page (http, https, file, a registered URI scheme, ...)
};

// A named grant set.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // exact window labels
  std::vector<std::string> webviews;  // exact webview labels (none in this application)
  OriginKind origin = OriginKind::Local;
  std::vector<std::string> calls;     // the shell calls granted, such as "event:listen"
};

// One resolved grant of one call.
struct AclEntry {
  OriginKind origin = OriginKind::Local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool operator==(const AclEntry&) const = default;
};

// The resolved grants: for each shell call, the entries that allow it. No denials and no scopes
// exist in this application, so the table holds allowances only.
struct PermissionTable {
  std::map<std::string, std::vector<AclEntry>, std::less<>> allowed;
};

// The shell's catalogue: every shell call it knows, grouped by feature ("event", "window", "path",
// "menu", "tray", "webview", "image", "resources", "app", "dialog", "deep-link", "log",
// "process", "updater", "window-state"). A call name is "<feature>:<call>".
std::span<const std::string_view> known_shell_calls();
bool is_known_shell_call(std::string_view name);

// The two capabilities of the application: "default" (window "main": the seven calls below) and
// "splash" (window "splash": event:listen, event:unlisten, window:start_dragging,
// window:toggle_maximize). Both for the application's own pages only.
//   event:listen, event:unlisten, window:start_dragging, window:toggle_maximize,
//   window:set_theme, dialog:open, deep-link:get_current
std::vector<Capability> default_capabilities();

// Resolves capabilities into the table. A capability that grants a call the catalogue does not
// know is refused with a text naming it.
std::expected<PermissionTable, std::string> resolve_permissions(const std::vector<Capability>& capabilities);

// The origin kind of the calling page's address: Local for "app://localhost..." only; Remote
// otherwise (also for an address that has no scheme).
OriginKind origin_of(std::string_view address);

// Whether `address` is a page that one of `registered_schemes` serves (such as
// "vantrel-render://localhost/t/1/page.html"), whatever its host; schemes compare without regard
// to case.
bool scheme_page(std::string_view address, std::span<const std::string> registered_schemes);

// Decides one shell call: allowed when an entry for `call` matches the origin kind and lists the
// window (or webview) label. Otherwise the refusal text "Command {call} not allowed by ACL".
std::expected<void, std::string> decide(const PermissionTable& table, std::string_view call,
                                        std::string_view window_label, OriginKind origin);

// Decides one shell call from the page at `address` (empty when the window's address is unknown:
// an outside page) in the window `window_label`: refused for a page of a registered scheme,
// otherwise decide() with origin_of(address). The refusal text is decide()'s.
std::expected<void, std::string> decide_call(const PermissionTable& table, std::string_view call,
                                             std::string_view window_label,
                                             std::optional<std::string_view> address,
                                             std::span<const std::string> registered_schemes);

}  // namespace shell
