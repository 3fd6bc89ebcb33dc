#pragma once

// Stored agent pages for the render scheme (and any other server of them): which page a request path
// names, and its bytes when it may be shown. A render path is the percent-encoded thread id, "/", and
// the page id (32 lower-case hexadecimal digits, never encoded) with ".html", after any number of
// leading "/". A page is shown only while its thread belongs to an open project; every refusal looks
// the same to the requester: nothing.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {
class Runtime;
}

namespace window::render {

// Each "%" and two hexadecimal digits (either case) made that byte; every other byte, "+" included,
// kept. Nothing for a "%" without two hexadecimal digits or a result that is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// The thread and page a render path names, before any check of either.
struct RenderPath {
  std::string thread_id;  // decoded
  std::string page_id;    // as written
};
std::optional<RenderPath> parse_render_path(std::string_view path);

// Whether a thread's pages may be shown: it belongs to an open project or to the worktree history
// of one.
using ThreadCheck = std::function<boost::asio::awaitable<bool>(std::string thread_id)>;

// The policy a served page runs under, whichever server sends it (the desktop's render scheme, the
// remote server): sandboxed with scripts and forms but no same-origin flag, network loads allowed,
// no frames, no form submissions, no base change.
inline constexpr std::string_view page_policy =
    "sandbox allow-scripts allow-forms; default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https: http: "
    "data: blob:; style-src 'unsafe-inline' https: http: data:; img-src https: http: data: blob:; font-src https: "
    "http: data:; media-src https: http: data: blob:; connect-src https: http: wss: ws: data: blob:; worker-src "
    "blob: data:; frame-src 'none'; form-action 'none'; base-uri 'none'";

// Finds the stored page for a request path, unchanged ("/<thread>/<page>.html", still
// percent-encoded); nothing when there is none. The application builds it over `html_render_page`
// with its own thread check and hands it to each server of the pages.
using PageLookup = std::function<boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>(std::string path)>;

// The stored page that `path` names, read from the render store below `agent_dir` on the runtime's
// blocking pool; nothing when the path names none, the thread is refused, or the store gives none.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> html_render_page(runtime::Runtime& runtime,
                                                                                  std::filesystem::path agent_dir,
                                                                                  ThreadCheck thread_check,
                                                                                  std::string path);

}  // namespace window::render
