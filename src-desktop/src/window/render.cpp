/*
 * Splits a render path into a thread id and a page id, and serves the page only after the thread
 * check agrees. parse_render_path does the splitting and percent_decode decodes the thread id.
 * html_render_page awaits the check before reading the store on the blocking pool, so a refused
 * thread never reaches the store.
 */
#include "window/render.hpp"

#include <utility>

#include "agent/html_render/store.hpp"
#include "base/text.hpp"
#include "runtime/runtime.hpp"

namespace window::render {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a byte that is not a hexadecimal digit.
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      out += text[at];
      continue;
    }
    // A "%" needs two bytes after it. In "ab%4" the "%" at index 2 has only one, so the result is
    // nothing.
    if (at + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[at + 1]);
    const int low = hex_value(text[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "%2F" gives 2*16+15 = 47, the byte "/".
    out += static_cast<char>(high * 16 + low);
    at += 2;
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<RenderPath> parse_render_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  // Only the first "/" after the leading ones splits the path. For example, "//t%201/abc.html"
  // gives thread "t 1" and page "abc".
  if (slash == std::string_view::npos) return std::nullopt;
  auto thread_id = percent_decode(path.substr(0, slash));
  if (!thread_id) return std::nullopt;
  std::string_view name = path.substr(slash + 1);
  if (!name.ends_with(".html")) return std::nullopt;
  name.remove_suffix(5);
  return RenderPath{std::move(*thread_id), std::string(name)};
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> html_render_page(runtime::Runtime& runtime,
                                                                                  std::filesystem::path agent_dir,
                                                                                  ThreadCheck thread_check,
                                                                                  std::string path) {
  auto named = parse_render_path(path);
  if (!named) co_return std::nullopt;
  auto checking = thread_check(named->thread_id);
  const bool open = co_await std::move(checking);
  if (!open) co_return std::nullopt;
  // The job borrows agent_dir and named by reference; both live in this coroutine's frame, which
  // stays suspended until the job ends.
  auto reading = runtime.spawn_blocking([&agent_dir, &named] {
    return agent::html_render::read_page(agent_dir, named->thread_id, named->page_id);
  });
  auto read = co_await std::move(reading);
  if (!read) co_return std::nullopt;  // the blocking job failed
  co_return std::move(*read);
}

}  // namespace window::render
