/*
 * Answers a signed-in browser's request for one rendered page: the target loses its query and each
 * leading "/api/render", the rest goes to the lookup, and the page found comes back as HTML that
 * only its own origin may frame.
 */
#include "remote/mod/pages.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace remote {
namespace {

constexpr std::string_view route_prefix = "/api/render";

}  // namespace

boost::asio::awaitable<Reply> render(window::render::PageLookup lookup, bool signed_in, std::string target) {
  if (!signed_in) co_return bare(401);
  // Example: "/api/render/t/p?x=1" becomes "/t/p", and the loop strips a repeated prefix too.
  std::string_view path = std::string_view(target).substr(0, target.find('?'));
  while (path.starts_with(route_prefix)) path.remove_prefix(route_prefix.size());

  std::optional<std::vector<std::uint8_t>> page;
  if (lookup) {
    try {
      auto finding = lookup(std::string(path));
      page = co_await std::move(finding);
    } catch (const std::exception&) {
      page.reset();  // a lookup that fails has found nothing
    }
  }
  // No lookup, a lookup that throws and a page not found all answer 404.
  if (!page) co_return bare(404);

  Reply reply;
  reply.body.assign(page->begin(), page->end());
  reply.set("Content-Type", "text/html; charset=utf-8");
  reply.set("Content-Security-Policy", std::string(window::render::page_policy) + "; frame-ancestors 'self'");
  reply.set("X-Frame-Options", "SAMEORIGIN");
  co_return reply;
}

}  // namespace remote
