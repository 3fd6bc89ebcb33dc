/*
 * Adds and removes the pull-request links of a chat thread after checking that the thread belongs
 * to the given open project. Both bodies first run check_project_thread, which lists the project's
 * worktrees and threads, then take their own copy of the facade and hand the change to it with the
 * caller. Adding also checks every described link with check_links before anything is dispatched.
 * Both answer the thread's updated row, and both are registered with RecordAnswer.
 */
#include "commands/chat/pull_requests.hpp"

#include <utility>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/links/request_url.hpp"
#include "agent/model/uploads.hpp"
#include "commands/chat/frame.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"

namespace commands {

namespace contract = agent::engine::contract;
using boost::asio::awaitable;

namespace {

// The links the window describes are checked whole before any is dispatched: each needs a title, a
// head branch unless the agent made it, and a pull-request address whose number is its own. (The
// engine's link service is more lenient, for what agents report; the window's form has all fields.)
std::expected<void, std::string> check_links(const std::vector<agent::model::ThreadPullRequest>& pull_requests) {
  for (const auto& pull_request : pull_requests) {
    // parse_request_url yields nothing for an address that is not a pull-request link; a link
    // given number 12 whose address parses to 13 is refused.
    const auto target = agent::links::parse_request_url(pull_request.url);
    // A link the agent made may leave head_branch empty; a link from any other source must name
    // it.
    const bool headless =
        pull_request.head_branch.empty() && pull_request.source != agent::model::ThreadPullRequestSource::agent;
    // One bad link refuses the whole list with a single text that names none of them.
    if (pull_request.title.empty() || headless || !target || target->number != pull_request.number)
      return std::unexpected(std::string("The pull request link is not valid."));
  }
  return {};
}

}  // namespace

awaitable<std::expected<contract::ThreadShell, std::string>> add_agent_thread_pull_requests(
    const Core& core, std::string project, std::string thread_id,
    std::vector<agent::model::ThreadPullRequest> pull_requests, Caller caller) {
  // thread_id is copied for the check so it is still present for the facade call.
  auto checking = check_project_thread(core, std::move(project), thread_id);
  auto belongs = co_await std::move(checking);
  if (!belongs) co_return std::unexpected(std::move(belongs.error()));
  // The facade is taken after the check, which took and released its own copy along the way.
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // Links are checked only after membership, so a thread outside the project fails with that text
  // first even when its links are also bad.
  if (auto checked = check_links(pull_requests); !checked) co_return std::unexpected(std::move(checked.error()));
  auto linking = chat->add_pull_requests(std::move(thread_id), std::move(pull_requests), caller);
  auto row = co_await std::move(linking);
  co_return with_text(std::move(row));
}

awaitable<std::expected<contract::ThreadShell, std::string>> remove_agent_thread_pull_request(
    const Core& core, std::string project, std::string thread_id, std::string url, std::uint64_t number,
    Caller caller) {
  auto checking = check_project_thread(core, std::move(project), thread_id);
  auto belongs = co_await std::move(checking);
  if (!belongs) co_return std::unexpected(std::move(belongs.error()));
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // Removal runs no link check; the url and number go to the facade as given.
  auto unlinking = chat->remove_pull_request(std::move(thread_id), std::move(url), number, caller);
  auto row = co_await std::move(unlinking);
  co_return with_text(std::move(row));
}

void register_chat_pull_requests(Router& router) {
  declare<&add_agent_thread_pull_requests, RecordAnswer>(router, "add_agent_thread_pull_requests", "path", "threadId",
                                                         "pullRequests");
  declare<&remove_agent_thread_pull_request, RecordAnswer>(router, "remove_agent_thread_pull_request", "path",
                                                           "threadId", "url", "number");
}

}  // namespace commands
