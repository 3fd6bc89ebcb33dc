// The route table's page handlers over the running server's pages and its session check.

#include <string>

#include "remote/auth/access.hpp"
#include "remote/mod/pages.hpp"
#include "remote/mod/router.hpp"
#include "remote/mod/server.hpp"

namespace remote {

boost::asio::awaitable<Reply> render(const Server& server, const Headers& headers, std::string_view path) {
  const auto key = auth::Access::session_key(headers);
  const bool signed_in = key && server.access->valid(*key);
  auto rendering = render(server.pages->render_pages, signed_in, std::string(path));
  co_return co_await std::move(rendering);
}

Reply assets(const Server& server, std::string_view path) { return assets(*server.pages, path); }

}  // namespace remote
