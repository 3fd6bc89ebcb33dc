/*
 * Window commands for one thread: archiving and usage-limit recovery, opening links an agent
 * handed out, reading attachments, turn changes and checkpoint diffs, and pull-request links. Each
 * public function first settles the thread (check_project_thread, chat_thread or
 * chat_history_thread) or takes the chat, then awaits one engine call and turns its error into
 * text. The handlers at the end read named arguments from the context, hold the shared Core, call
 * those functions as Caller::Window and reply; register_chat_extras binds the command names to
 * them. Every address reaches core.opener only after web_address accepts it.
 */
#include "commands/chat_extras.hpp"
#include "commands/helpers.hpp"

#include <utility>
#include <variant>

#include "agent/attachments/attachments.hpp"
#include "agent/engine/contract/thread.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/links/request_url.hpp"
#include "agent/model/request.hpp"
#include "agent/model/uploads.hpp"
#include "agent/names/text.hpp"
#include "base/text.hpp"
#include "commands/answer.hpp"
#include "commands/chat_frame.hpp"
#include "model/repository.hpp"

namespace commands::chat {

namespace contract = agent::engine::contract;
using boost::asio::awaitable;

namespace {

// The one rule for every link an agent hands out: the scheme exactly as written, in lower case;
// nothing after it is examined. Any other scheme (a file, a script, mail) never reaches the opener.
bool web_address(std::string_view address) {
  return address.starts_with("https://") || address.starts_with("http://");
}

// The links the window describes are checked whole before any is dispatched: each needs a title, a
// head branch unless the agent made it, and a pull-request address whose number is its own. (The
// engine's link service is more lenient, for what agents report; the window's form has all fields.)
std::expected<void, std::string> check_links(const std::vector<agent::model::ThreadPullRequest>& pull_requests) {
  // The first bad element returns at once, so one invalid link refuses the whole list; an empty
  // list passes.
  for (const auto& pull_request : pull_requests) {
    const auto target = agent::links::parse_request_url(pull_request.url);
    // An empty head branch is tolerated only when the link's source is the agent; from any other
    // source it makes the link invalid.
    const bool headless =
        pull_request.head_branch.empty() && pull_request.source != agent::model::ThreadPullRequestSource::agent;
    // The number parsed from the address must equal the declared one: an address parsing to 42
    // with number 41 is refused, as is one that does not parse at all.
    if (pull_request.title.empty() || headless || !target || target->number != pull_request.number)
      return std::unexpected(std::string("The pull request link is not valid."));
  }
  return {};
}

// The opener's own result is answered unchanged; an unset opener gives a fixed error instead of a
// call.
std::expected<void, std::string> open_with(const Core& core, const std::string& address) {
  if (!core.opener) return std::unexpected(std::string("No program can open links here."));
  return core.opener(address);
}

}  // namespace

// ---- Archive and usage-limit recovery ------------------------------------------------------------

awaitable<std::expected<contract::ThreadShell, std::string>> set_agent_thread_archived(
    const Core& core, std::string project, std::string thread_id, bool archived,
    std::optional<agent::engine::time::DateTimeUtc> snapshot_at, Caller caller) {
  // Only the project is moved: the thread id is still needed for the engine call below.
  auto checking = check_project_thread(core, std::move(project), thread_id);
  auto belongs = co_await std::move(checking);
  if (!belongs) co_return std::unexpected(std::move(belongs.error()));
  // The chat is taken only after the thread is known to belong to the project, so a wrong project
  // answers that error even when no chat is available.
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));

  // Archiving with a snapshot time goes to auto_settle, which takes no caller; archiving without
  // one, or unarchiving with or without one, goes to set_archived with the caller.
  if (archived && snapshot_at) {
    // Settling on a snapshot's word is the application's own decision, whoever asked for it.
    auto settling = chat->auto_settle(std::move(thread_id), *snapshot_at);
    auto settled = co_await std::move(settling);
    co_return with_text(std::move(settled));
  }
  // Bringing a thread back ignores a snapshot time.
  auto changing = chat->set_archived(std::move(thread_id), archived, caller);
  auto changed = co_await std::move(changing);
  co_return with_text(std::move(changed));
}

// No project or thread check here: the thread id goes straight to the engine, which answers for an
// unknown thread.
awaitable<std::expected<void, std::string>> set_agent_limit_recovery(const Core& core, std::string thread_id,
                                                                     contract::LimitRecoveryUpdate recovery,
                                                                     Caller caller) {
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  auto recording = chat->set_limit_recovery(std::move(thread_id), std::move(recovery), caller);
  auto recorded = co_await std::move(recording);
  co_return with_text(std::move(recorded));
}

// ---- Agent links ---------------------------------------------------------------------------------

awaitable<std::expected<std::string, std::string>> agent_request_url(const Core& core, std::string thread_id,
                                                                     std::string request_id) {
  // chat_thread, unlike the chat_history_thread used by the attachment reads, is the resolver the
  // live-thread commands use.
  auto resolving = chat_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto finding = place->chat.pending_request(std::move(thread_id), std::move(request_id));
  auto pending = co_await std::move(finding);
  // This error goes through err rather than with_text, unlike the other engine answers in this
  // file.
  if (!pending) co_return std::unexpected(err(std::move(pending.error())));

  // Only a pending MCP elicitation that carries a url yields a link; any other request body, or
  // one without a url, answers no_link_text.
  const auto* elicitation = std::get_if<agent::model::McpElicitation>(&pending->body);
  if (elicitation == nullptr || !elicitation->url) co_return std::unexpected(std::string(no_link_text));
  // Not trimmed: the link is the agent's, exactly as it gave it.
  if (!web_address(*elicitation->url)) co_return std::unexpected(std::string(only_web_links_text));
  // The address is answered untrimmed, so one with leading spaces fails the scheme check above
  // rather than being repaired.
  co_return *elicitation->url;
}

awaitable<std::expected<void, std::string>> open_agent_request_url(const Core& core, std::string thread_id,
                                                                   std::string request_id) {
  // Every check lives in agent_request_url, so opening answers the same error texts as looking up.
  auto finding = agent_request_url(core, std::move(thread_id), std::move(request_id));
  auto url = co_await std::move(finding);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // The engine is released by now; the opener only starts the browser and does not wait for it.
  co_return open_with(core, *url);
}

std::expected<void, std::string> open_agent_link(const Core& core, std::string_view address) {
  const std::string_view trimmed = base::trim(address);
  if (!web_address(trimmed)) return std::unexpected(std::string(only_web_links_text));
  return open_with(core, std::string(trimmed));
}

// ---- Attachment reads ----------------------------------------------------------------------------

awaitable<std::expected<agent::model::AttachmentContent, std::string>> read_agent_attachment(const Core& core,
                                                                                             std::string thread_id,
                                                                                             std::string path) {
  // chat_history_thread also accepts a thread whose worktree is remembered or being removed, so
  // attachments stay readable from history.
  auto resolving = chat_history_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto reading = place->chat.read_attachment(std::move(thread_id), std::move(path));
  auto image = co_await std::move(reading);
  co_return with_text(std::move(image));
}

awaitable<std::expected<agent::model::AttachmentText, std::string>> read_agent_attachment_text(const Core& core,
                                                                                               std::string thread_id,
                                                                                               std::string id) {
  auto resolving = chat_history_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto reading = place->chat.read_attachment_text(std::move(thread_id), std::move(id));
  auto text = co_await std::move(reading);
  co_return with_text(std::move(text));
}

// ---- Turn changes and checkpoint diffs -----------------------------------------------------------

awaitable<std::expected<agent::model::TurnChanges, std::string>> agent_turn_changes(const Core& core,
                                                                                    std::string thread_id,
                                                                                    std::string turn_id) {
  // Same shape as the other live-thread reads: resolve, then one engine call whose error becomes
  // text.
  auto resolving = chat_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto comparing = place->chat.turn_changes(std::move(thread_id), std::move(turn_id));
  auto changes = co_await std::move(comparing);
  co_return with_text(std::move(changes));
}

awaitable<std::expected<::model::FileDiff, std::string>> agent_checkpoint_file_diff(
    const Core& core, std::string thread_id, std::string from, std::string to, std::string path,
    std::optional<std::string> original_path) {
  auto resolving = chat_thread(core, thread_id);
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  // An absent original path is passed on as it is; only the engine decides what it means.
  auto diffing = place->chat.checkpoint_file_diff(std::move(thread_id), std::move(from), std::move(to),
                                                  std::move(path), std::move(original_path));
  auto diff = co_await std::move(diffing);
  co_return with_text(std::move(diff));
}

// ---- Pull-request links --------------------------------------------------------------------------

awaitable<std::expected<contract::ThreadShell, std::string>> add_agent_thread_pull_requests(
    const Core& core, std::string project, std::string thread_id,
    std::vector<agent::model::ThreadPullRequest> pull_requests, Caller caller) {
  // Order: project membership, then the chat, then the whole list's links, then the single engine
  // call that links them.
  auto checking = check_project_thread(core, std::move(project), thread_id);
  auto belongs = co_await std::move(checking);
  if (!belongs) co_return std::unexpected(std::move(belongs.error()));
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // The check runs on the full list before add_pull_requests, so no link is added when any element
  // fails.
  if (auto checked = check_links(pull_requests); !checked) co_return std::unexpected(std::move(checked.error()));
  auto linking = chat->add_pull_requests(std::move(thread_id), std::move(pull_requests), caller);
  auto row = co_await std::move(linking);
  co_return with_text(std::move(row));
}

awaitable<std::expected<contract::ThreadShell, std::string>> remove_agent_thread_pull_request(
    const Core& core, std::string project, std::string thread_id, std::string url, std::uint64_t number,
    Caller caller) {
  // Removal checks membership but not the url or number; they go to the engine exactly as given.
  auto checking = check_project_thread(core, std::move(project), thread_id);
  auto belongs = co_await std::move(checking);
  if (!belongs) co_return std::unexpected(std::move(belongs.error()));
  auto chat = take_chat(core);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  auto unlinking = chat->remove_pull_request(std::move(thread_id), std::move(url), number, caller);
  auto row = co_await std::move(unlinking);
  co_return with_text(std::move(row));
}

// ---- Handlers ------------------------------------------------------------------------------------

namespace {

// Reads one argument under `key` into `name`, or answers the argument error.
#define VANTREL_ARG(type, name, key)                \
  auto name = ctx.args().get<type>(key);            \
  if (!name) co_return fail(name.error());

// Each VANTREL_ARG returns from the coroutine at the first missing or mistyped argument, so later
// keys are never read and Core is never fetched.
awaitable<shell::Answer> archived_handler(Context& ctx) {
  VANTREL_ARG(std::string, path, "path")
  VANTREL_ARG(std::string, thread_id, "threadId")
  VANTREL_ARG(bool, archived, "archived")
  VANTREL_ARG(std::optional<agent::engine::time::DateTimeUtc>, snapshot_at, "snapshotAt")
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  // A shared owner held in the coroutine frame keeps Core alive across the co_await while the
  // called function holds only a reference.
  std::shared_ptr<Core> held = *core;
  auto changing = set_agent_thread_archived(*held, std::move(*path), std::move(*thread_id), *archived,
                                            *snapshot_at, Caller::Window);
  auto row = co_await std::move(changing);
  co_return reply(row);
}

// Every handler below passes Caller::Window; only set_agent_thread_archived may drop the caller,
// through auto_settle.
awaitable<shell::Answer> limit_recovery_handler(Context& ctx) {
  VANTREL_ARG(std::string, thread_id, "threadId")
  VANTREL_ARG(contract::LimitRecoveryUpdate, recovery, "recovery")
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  std::shared_ptr<Core> held = *core;
  auto recording = set_agent_limit_recovery(*held, std::move(*thread_id), std::move(*recovery), Caller::Window);
  auto recorded = co_await std::move(recording);
  co_return reply(recorded);
}

// Opening, not just looking up: the reply is empty on success or the first error along the way.
awaitable<shell::Answer> request_url_handler(Context& ctx) {
  VANTREL_ARG(std::string, thread_id, "threadId")
  VANTREL_ARG(std::string, request_id, "requestId")
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  std::shared_ptr<Core> held = *core;
  auto opening = open_agent_request_url(*held, std::move(*thread_id), std::move(*request_id));
  auto opened = co_await std::move(opening);
  co_return reply(opened);
}

// Synchronous: opening a typed link awaits no engine, so it can use the Core in place without
// holding a shared owner.
shell::Answer link_handler(Context& ctx) {
  auto url = ctx.args().get<std::string>("url");
  if (!url) return fail(url.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  // The first dereference unwraps the state's expected, the second the pointer it holds.
  return reply(open_agent_link(**core, *url));
}

// The path argument names the attachment inside the thread; it is passed through unchecked.
awaitable<shell::Answer> attachment_handler(Context& ctx) {
  VANTREL_ARG(std::string, thread_id, "threadId")
  VANTREL_ARG(std::string, path, "path")
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  std::shared_ptr<Core> held = *core;
  auto reading = read_agent_attachment(*held, std::move(*thread_id), std::move(*path));
  auto image = co_await std::move(reading);
  co_return reply(image);
}

// This reads attachment text by its id, where the image read above takes a path.
awaitable<shell::Answer> attachment_text_handler(Context& ctx) {
  VANTREL_ARG(std::string, thread_id, "threadId")
  VANTREL_ARG(std::string, id, "id")
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  std::shared_ptr<Core> held = *core;
  auto reading = read_agent_attachment_text(*held, std::move(*thread_id), std::move(*id));
  auto text = co_await std::move(reading);
  co_return reply(text);
}

// Same command name as the one declared in commands::agent_turn_changes, but this handler calls
// the commands::chat function of this file.
awaitable<shell::Answer> turn_changes_handler(Context& ctx) {
  VANTREL_ARG(std::string, thread_id, "threadId")
  VANTREL_ARG(std::string, turn_id, "turnId")
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  std::shared_ptr<Core> held = *core;
  auto comparing = agent_turn_changes(*held, std::move(*thread_id), std::move(*turn_id));
  auto changes = co_await std::move(comparing);
  co_return reply(changes);
}

// originalPath is read as an optional, so it may be absent while the other four keys are required.
awaitable<shell::Answer> file_diff_handler(Context& ctx) {
  VANTREL_ARG(std::string, thread_id, "threadId")
  VANTREL_ARG(std::string, from, "from")
  VANTREL_ARG(std::string, to, "to")
  VANTREL_ARG(std::string, path, "path")
  VANTREL_ARG(std::optional<std::string>, original_path, "originalPath")
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  std::shared_ptr<Core> held = *core;
  auto diffing = agent_checkpoint_file_diff(*held, std::move(*thread_id), std::move(*from), std::move(*to),
                                            std::move(*path), std::move(*original_path));
  auto diff = co_await std::move(diffing);
  co_return reply(diff);
}

// pullRequests is decoded as a whole vector before any check; a malformed element fails here with
// the argument error, not the link error.
awaitable<shell::Answer> add_pull_requests_handler(Context& ctx) {
  VANTREL_ARG(std::string, path, "path")
  VANTREL_ARG(std::string, thread_id, "threadId")
  VANTREL_ARG(std::vector<agent::model::ThreadPullRequest>, pull_requests, "pullRequests")
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  std::shared_ptr<Core> held = *core;
  auto linking = add_agent_thread_pull_requests(*held, std::move(*path), std::move(*thread_id),
                                                std::move(*pull_requests), Caller::Window);
  auto row = co_await std::move(linking);
  co_return reply(row);
}

// The number is read as an unsigned 64-bit value and passed by value, with the url, to the
// removal.
awaitable<shell::Answer> remove_pull_request_handler(Context& ctx) {
  VANTREL_ARG(std::string, path, "path")
  VANTREL_ARG(std::string, thread_id, "threadId")
  VANTREL_ARG(std::string, url, "url")
  VANTREL_ARG(std::uint64_t, number, "number")
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  std::shared_ptr<Core> held = *core;
  auto unlinking = remove_agent_thread_pull_request(*held, std::move(*path), std::move(*thread_id),
                                                    std::move(*url), *number, Caller::Window);
  auto row = co_await std::move(unlinking);
  co_return reply(row);
}

#undef VANTREL_ARG

}  // namespace

// Ten command names, one handler each.
void register_chat_extras(Router& router) {
  router.add_async("set_agent_thread_archived", archived_handler);
  router.add_async("set_agent_limit_recovery", limit_recovery_handler);
  router.add_async("open_agent_request_url", request_url_handler);
  // The only synchronous command here, matching link_handler, which never suspends.
  router.add_sync("open_agent_link", link_handler);
  router.add_async("read_agent_attachment", attachment_handler);
  router.add_async("read_agent_attachment_text", attachment_text_handler);
  router.add_async("agent_turn_changes", turn_changes_handler);
  router.add_async("agent_checkpoint_file_diff", file_diff_handler);
  router.add_async("add_agent_thread_pull_requests", add_pull_requests_handler);
  router.add_async("remove_agent_thread_pull_request", remove_pull_request_handler);
}

}  // namespace commands::chat
