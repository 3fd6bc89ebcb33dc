#include "commands/chat/links.hpp"

#include <utility>
#include <variant>

#include "agent/engine/host/records.hpp"
#include "agent/model/request.hpp"
#include "agent/names/text.hpp"
#include "base/text.hpp"
#include "commands/chat/frame.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"

namespace commands {

using boost::asio::awaitable;

namespace {

// The one rule for every link an agent hands out: the scheme exactly as written, in lower case;
// nothing after it is examined. Any other scheme (a file, a script, mail) never reaches the opener.
bool web_address(std::string_view address) { return address.starts_with("https://") || address.starts_with("http://"); }

std::expected<void, std::string> open_with(const Core& core, const std::string& address) {
  if (!core.opener) return std::unexpected(std::string("No program can open links here."));
  return core.opener(address);
}

}  // namespace

awaitable<std::expected<std::string, std::string>> agent_request_url(const Core& core, std::string thread_id,
                                                                     std::string request_id) {
  auto resolving = chat_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto finding = place->chat.pending_request(std::move(thread_id), std::move(request_id));
  auto pending = co_await std::move(finding);
  if (!pending) co_return std::unexpected(err(std::move(pending.error())));

  const auto* elicitation = std::get_if<agent::model::McpElicitation>(&pending->body);
  if (elicitation == nullptr || !elicitation->url) co_return std::unexpected(std::string(no_link_text));
  // Not trimmed: the link is the agent's, exactly as it gave it.
  if (!web_address(*elicitation->url)) co_return std::unexpected(std::string(only_web_links_text));
  co_return *elicitation->url;
}

awaitable<std::expected<void, std::string>> open_agent_request_url(const Core& core, std::string thread_id,
                                                                   std::string request_id) {
  auto finding = agent_request_url(core, std::move(thread_id), std::move(request_id));
  auto url = co_await std::move(finding);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // The engine is released by now; the opener only starts the browser and does not wait for it.
  co_return open_with(core, *url);
}

std::expected<void, std::string> open_agent_link(const Core& core, std::string address) {
  const std::string_view trimmed = base::trim(address);
  if (!web_address(trimmed)) return std::unexpected(std::string(only_web_links_text));
  return open_with(core, std::string(trimmed));
}

void register_chat_links(Router& router) {
  declare<&open_agent_request_url>(router, "open_agent_request_url", "threadId", "requestId");
  declare<&open_agent_link>(router, "open_agent_link", "url");
}

void register_chat_remote_links(Router& router) {
  declare<&agent_request_url>(router, "get_agent_request_url", "threadId", "requestId");
}

}  // namespace commands
