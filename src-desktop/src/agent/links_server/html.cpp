// The HTML routes: a preview photographs a page for the agent alone; a render stores the prepared
// page for the chat and answers the reference the chat's render frame loads it by. Their work is the
// render service's; a RenderError is refused with its text.

#include <boost/json/value.hpp>

#include "agent/html_render/renders.hpp"
#include "agent/links_server/routes.hpp"
#include "agent/services/agent_services.hpp"
#include "model/json/codec.hpp"

namespace agent::links_server {

using boost::asio::awaitable;

namespace {

constexpr std::string_view shown_text =
    "Shown to the reader above your reply. Don't mention or describe the page; reply with only what it doesn't "
    "already say.";

}  // namespace

awaitable<Reply> preview(const Context& context, Session, PreviewBody body) {
  auto executable = context.agents->browser.executable();
  auto shot = co_await context.agents->renders.preview(std::move(body.html), body.width, body.appearance,
                                                        std::move(executable));
  if (!shot) co_return failure(400, shot.error().message());
  boost::json::object reply;
  reply["preview"] = json::to_value(shot->preview);
  reply["png"] = shot->png;
  co_return answer(reply);
}

awaitable<Reply> render(const Context& context, Session session, RenderBody body) {
  auto executable = context.agents->browser.executable();
  auto published = co_await context.agents->renders.publish(std::move(session.thread_id), std::move(body.html),
                                                            std::move(body.title), body.height, std::move(executable));
  if (!published) co_return failure(400, published.error().message());
  boost::json::object reply;
  reply["htmlRender"] = json::to_value(*published);
  reply["message"] = shown_text;
  co_return answer(reply);
}

}  // namespace agent::links_server
