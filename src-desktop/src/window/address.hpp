#pragma once

// The address tests shared by the windows: which addresses are the application's own pages, which
// are agent pages of the render scheme, and which may be handed to the user's default browser.
// Addresses are given as text and parsed here; an address that does not parse passes none of the
// tests. Schemes compare without regard to case (the web view's parser lower-cases them), hosts of
// http and https likewise; the hosts of other schemes compare exactly as written.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace window {

// The scheme and host of the agent pages that the render scheme serves into frames of the app page.
inline constexpr std::string_view render_scheme = "vantrel-render";
inline constexpr std::string_view render_host = "localhost";

// An address of the application's own pages (the app origin with the host exactly "localhost",
// any port, path, query or fragment), or exactly "about:blank". An http or https address counts
// only when `development` is given and has the same origin (scheme, host and port, the scheme's
// default port standing for an omitted one).
bool app_page(std::string_view address, std::optional<std::string_view> development = std::nullopt);

// An agent page of the render scheme: scheme "vantrel-render" and host exactly "localhost".
bool render_frame(std::string_view address);

// An http or https address without a user name or password; the host is not examined.
bool browser_link(std::string_view address);

// Opens an address with the user's default browser; the error text when it could not be started.
using Opener = std::function<std::expected<void, std::string>(const std::string& address)>;

// The system opener: starts "xdg-open" with the address as its only argument (an argument vector,
// never a shell line) and does not wait for it.
std::expected<void, std::string> open_in_default_browser(const std::string& address);

// Hands a browser link to `opener`; any other address is ignored. A failure is only logged as a
// warning.
void open_outside(std::string_view address, const Opener& opener = open_in_default_browser);

}  // namespace window
