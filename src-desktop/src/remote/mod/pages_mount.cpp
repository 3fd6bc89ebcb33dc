// Until the browser pages are served, the render route and the fallback find nothing.

#include "remote/mod/router.hpp"

namespace remote {

boost::asio::awaitable<Reply> render(const Server&, const Headers&, std::string_view) { co_return bare(404); }

Reply assets(const Server&, std::string_view) { return bare(404); }

}  // namespace remote
