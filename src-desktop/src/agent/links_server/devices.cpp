// The device routes: each hands the calling chat to one agent operation of the device previews,
// which keeps the agent gate, the table of held devices and the simulators; an error is refused
// with its sentence. Replies keep the device previews' sorted keys.

#include "agent/links_server/routes.hpp"
#include "agent/services/agent_services.hpp"

namespace agent::links_server {

using boost::asio::awaitable;

namespace {

Reply device_reply(const std::expected<boost::json::object, std::string>& done) {
  if (!done) return failure(400, done.error());
  return sorted_answer(*done);
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace

awaitable<Reply> device_list(const Context& context, Session session) {
  auto done = co_await context.agents->devices.list_for_agent(std::move(session.thread_id));
  co_return device_reply(done);
}

awaitable<Reply> device_open(const Context& context, Session session, DeviceBody body) {
  auto done = co_await context.agents->devices.open_for_agent(std::move(session.thread_id),
                                                              path_text(session.worktree), std::move(body.device_id));
  co_return device_reply(done);
}

awaitable<Reply> device_screenshot(const Context& context, Session session, DeviceBody body) {
  auto done =
      co_await context.agents->devices.screenshot_for_agent(std::move(session.thread_id), std::move(body.device_id));
  co_return device_reply(done);
}

awaitable<Reply> device_close(const Context& context, Session session, DeviceBody body) {
  auto done = co_await context.agents->devices.close_for_agent(
      std::move(session.thread_id), path_text(session.worktree), std::move(body.device_id), body.shutdown.value_or(false));
  co_return device_reply(done);
}

}  // namespace agent::links_server
