#pragma once

// The content-security policy of the application's own pages: the configured directives, to which
// each page adds the hashes of the front end's script files and of its own inline scripts.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace context {

struct CspDirective {
  std::string name;                  // "script-src"
  std::vector<std::string> sources;  // "'self'", "data:", "'sha256-…'"
  bool operator==(const CspDirective&) const = default;
};

using CspDirectives = std::vector<CspDirective>;

// The eleven configured directives. The pages are served under "app:"; the headless web view's IPC
// endpoint is "ipc:" and "http://ipc.localhost"; frames may only come from the render scheme. No
// scheme named "asset" is served, so the "asset:" sources admit nothing. Pictures load, over https,
// from the forge settings' direct picture hosts: the avatar cache leaves exactly those addresses
// for the pages to load and turns every other picture into a "data:" address, so the two lists
// are one.
CspDirectives configured_csp();

// `configured` with `global_hashes` and then `page_hashes` appended to "script-src" (a directive
// added at the end when missing); a source already present is not repeated. "style-src" stays as
// configured: the front end has no style hashes.
CspDirectives page_csp(CspDirectives configured, std::span<const std::string_view> global_hashes,
                       std::span<const std::string_view> page_hashes);

// The header text: directives joined by "; ", each its name, a space and its sources joined by
// single spaces (a directive without sources is its name alone).
std::string csp_text(const CspDirectives& directives);

}  // namespace context
