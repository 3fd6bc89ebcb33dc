#pragma once

// Which window may make which of the shell's own calls ("event:listen", "window:set_theme", ...).
//
// The application's own commands never pass through here: every call that is not a shell call goes
// to the invocation handler without a check. Shell calls are decided by a permission table that is
// resolved once, at build, from the capabilities of the application context:
//
//   capabilities (named grant sets: windows, origins, calls)
//        -> PermissionTable (per call: the entries that allow it)
//        -> decide(table, call, window, origin)
//
// A refused call fails with "Command {name} not allowed by ACL", {name} being the call's full name
// as the page sent it. A name that the shell does not know is refused with the same text.

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Where the calling page comes from.
enum class OriginKind {
  Local,   // the application's own pages: the app origin, or a URI scheme the app registered
  Remote,  // any other page (http, https, file, ...)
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

// The origin kind of the calling page's address: Local for "app://localhost..." and for any
// address whose scheme is one of `registered_schemes` (such as "vantrel-render"); Remote otherwise
// (also for an address that has no scheme).
OriginKind origin_of(std::string_view address, std::span<const std::string> registered_schemes);

// Decides one shell call: allowed when an entry for `call` matches the origin kind and lists the
// window (or webview) label. Otherwise the refusal text "Command {call} not allowed by ACL".
std::expected<void, std::string> decide(const PermissionTable& table, std::string_view call,
                                        std::string_view window_label, OriginKind origin);

}  // namespace shell
