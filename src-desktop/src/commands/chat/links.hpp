#pragma once

// Chat commands that open the links agents hand out: the link of a request an agent is waiting on,
// and a link in an agent's message.
//
// One rule holds for every link: only "http://" and "https://" addresses reach the system opener
// (a file, a script or a mail address never does).

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "commands/router.hpp"

namespace commands {

inline constexpr std::string_view only_web_links_text = "Only http and https links can be opened.";
inline constexpr std::string_view no_link_text = "This request has no link.";

// The link of a pending request of a live thread, when it is an http or https address.
boost::asio::awaitable<std::expected<std::string, std::string>> agent_request_url(const Core& core,
                                                                                  std::string thread_id,
                                                                                  std::string request_id);

// The same link handed to the system opener.
boost::asio::awaitable<std::expected<void, std::string>> open_agent_request_url(const Core& core, std::string thread_id,
                                                                                std::string request_id);

// An address from the window (a link in an agent's message), trimmed of white space, handed to the
// system opener when it is an http or https address.
std::expected<void, std::string> open_agent_link(const Core& core, std::string address);

void register_chat_links(Router& router);
// The remote router's own: get_agent_request_url answers the link that open_agent_request_url
// opens, since a remote browser opens it itself.
void register_chat_remote_links(Router& router);

}  // namespace commands
