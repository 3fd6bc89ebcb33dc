#pragma once

// The "vantrel-render" URI scheme: serves the HTML pages that agents write into sandboxed frames of
// the main window. The handler only transports: it asks the page lookup for the request's path and
// answers with the page under a policy that sandboxes it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/scheme.hpp"
#include "window/render.hpp"

namespace runtime {
class Runtime;
}

namespace shell {
class App;
}

namespace run {

inline constexpr std::string_view render_scheme_name = "vantrel-render";

// The policy a served page runs under (window/render.hpp).
inline constexpr std::string_view render_page_policy = window::render::page_policy;

// Finds the stored page for a request path (window/render.hpp).
using RenderPageLookup = window::render::PageLookup;

// The pages of the render store in the application data folder: a page is found by its render path
// and shown only while its thread belongs to an open project (or the worktree history of one), as
// the application state `Core` knows them. Without that state every page is missing.
RenderPageLookup stored_render_pages(const shell::App& app);

// The path of a request address: after the scheme and authority, without query or fragment, still
// percent-encoded; "/" when the address has no path.
std::string request_path(std::string_view uri);

// The scheme handler. Each request returns at once; the answer comes from a task on `runtime`:
// a method other than GET, or a path without a page, answers 404 with no headers and an empty
// body; a page answers 200 with its bytes and the headers Content-Type, Content-Security-Policy,
// X-Content-Type-Options, Cache-Control and Referrer-Policy, in that order. Without a lookup
// (empty function) every request answers 404. The responder is used exactly once.
shell::SchemeHandler render_scheme(runtime::Runtime& runtime, RenderPageLookup lookup);

}  // namespace run
