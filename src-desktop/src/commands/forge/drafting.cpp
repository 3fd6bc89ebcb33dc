/*
 * Agent-drafted commit messages and pull-request texts. Each command first checks that the path is
 * an open repository, then finds the chat named by the front end, then reads the changes through
 * git and builds a context from them, in that order. That context, the chat's agent instance and
 * model, and a reader for the agent's JSON answer go to core.agents->drafts.draft. Failures from
 * the checks and git reads pass their text on, git errors through err. Missing agent services and
 * a failed draft both answer one fixed text per command. Drafting a pull request also needs the
 * connected forge, whose remote name sets the base against which the changes are read.
 */
#include "commands/forge/drafting.hpp"

#include <filesystem>
#include <functional>
#include <utility>

#include <boost/json/object.hpp>

#include "agent/services/agent_services.hpp"
#include "commands/declare.hpp"
#include "commands/core.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/helpers.hpp"
#include "git/request.hpp"
#include "git/status.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace text = agent::request_text;
using agent::engine::contract::ThreadShell;
using std::optional;
using std::string;

namespace {

// These texts replace every drafting failure, so the caller never sees why the agent gave nothing
// usable.
constexpr std::string_view no_commit_message = "No commit message could be written. Check the AI connectors in Settings.";
constexpr std::string_view no_description = "No description could be written. Check the AI connectors in Settings.";

// The chat's title as context: none for a chat still named by default, or without a chat.
optional<string> chat_title(const optional<ThreadShell>& chat) {
  // A chat still titled "New chat" gives no title, so a default name never reaches the agent as
  // context.
  if (!chat || chat->title == "New chat") return std::nullopt;
  return chat->title;
}

// Without a chat, no agent instance is passed, and drafts.draft makes the choice itself.
optional<string> chat_instance(const optional<ThreadShell>& chat) {
  if (!chat) return std::nullopt;
  return chat->provider_instance_id;
}

optional<string> chat_model(const optional<ThreadShell>& chat) {
  if (!chat) return std::nullopt;
  return chat->model_selection.model;
}

// The chat named by the front end among the open project's chats.
asio::awaitable<std::expected<optional<ThreadShell>, string>> chat_of(const Core& core, const fs::path& open,
                                                                     optional<string> thread_id) {
  // Any failure to look up the thread is passed on as text; finding no chat is not a failure here.
  auto finding = project_thread(core, open.string(), std::move(thread_id));
  auto found = co_await std::move(finding);
  co_return found;
}

struct PullRequestAnswer {
  // A failed draft is answered through fail with its text; a success is answered as an object with
  // exactly the keys title and body.
  shell::Answer operator()(const std::expected<text::PullRequestText, string>& outcome) const {
    if (!outcome) return fail(outcome.error());
    return boost::json::object{{"title", outcome->title}, {"body", outcome->body}};
  }
};

}  // namespace

asio::awaitable<std::expected<model::CommitText, string>> draft_commit_message(const Core& core, string path,
                                                                               optional<string> thread_id) {
  // The path must be an open repository before any chat is looked up or git is run.
  auto open = check_open(core, fs::path(path));
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto finding = chat_of(core, *open, std::move(thread_id));
  auto chat = co_await std::move(finding);
  if (!chat) co_return std::unexpected(std::move(chat.error()));

  // Only the staged changes feed the draft: the file list, the patch and the cut flag, which is
  // copied into the context unchanged.
  auto reading = git::request::staged(*open);
  auto staged = co_await std::move(reading);
  if (!staged) co_return std::unexpected(err(std::move(staged.error())));
  // The working-copy status is read only for the checked-out branch name placed in the context.
  auto asking = git::status::working_copy(*open);
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(err(std::move(status.error())));

  // Agent services are checked only after the git reads, and their absence answers the same text
  // as a failed draft.
  if (!core.agents) co_return std::unexpected(string(no_commit_message));
  const text::CommitContext context{.files = std::move(staged->stat),
                                    .patch = std::move(staged->patch),
                                    .cut = staged->cut,
                                    .branch = status->head.branch,
                                    .chat_title = chat_title(*chat)};
  // read_commit turns the agent's JSON object into a CommitText, or into nothing, which counts as
  // no usable answer.
  std::function<optional<model::CommitText>(const boost::json::object&)> reader = text::read_commit;
  auto drafting = core.agents->drafts.draft(text::commit_call(context), chat_instance(*chat), chat_model(*chat), std::move(reader));
  auto drafted = co_await std::move(drafting);
  // Any drafting failure, whatever its cause, becomes the fixed text.
  if (!drafted) co_return std::unexpected(string(no_commit_message));
  co_return std::move(*drafted);
}

asio::awaitable<std::expected<text::PullRequestText, string>> draft_pull_request_text(const Core& core, string path,
                                                                                      string head_branch,
                                                                                      string base_branch,
                                                                                      optional<string> thread_id) {
  auto open = check_open(core, fs::path(path));
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The forge connection is needed here, unlike for commit messages, because the changes are
  // measured against the base branch on the forge's remote.
  auto connecting = connected_forge(core, *open);
  auto forge = co_await std::move(connecting);
  if (!forge) co_return std::unexpected(std::move(forge.error()));
  auto finding = chat_of(core, *open, std::move(thread_id));
  auto chat = co_await std::move(finding);
  if (!chat) co_return std::unexpected(std::move(chat.error()));

  // Commits, file list and patch come from git relative to base_branch on that remote; head_branch
  // is used only to name the branch in the context.
  auto reading = git::request::changes(*open, forge->remote.remote, base_branch);
  auto changes = co_await std::move(reading);
  if (!changes) co_return std::unexpected(err(std::move(changes.error())));

  if (!core.agents) co_return std::unexpected(string(no_description));
  const text::PullRequestContext context{.branch = std::move(head_branch),
                                         .base = std::move(base_branch),
                                         .commits = std::move(changes->commits),
                                         .files = std::move(changes->stat),
                                         .patch = std::move(changes->patch),
                                         .cut = changes->cut,
                                         .chat_title = chat_title(*chat)};
  std::function<optional<text::PullRequestText>(const boost::json::object&)> reader = text::read;
  auto drafting = core.agents->drafts.draft(text::call(context), chat_instance(*chat), chat_model(*chat), std::move(reader));
  auto drafted = co_await std::move(drafting);
  if (!drafted) co_return std::unexpected(string(no_description));
  co_return std::move(*drafted);
}

// The commit message is answered as its record through RecordAnswer, and the pull-request text
// through PullRequestAnswer.
void register_forge_drafting(Router& router) {
  declare<&draft_commit_message, RecordAnswer>(router, "draft_commit_message", "path", "threadId");
  declare<&draft_pull_request_text, PullRequestAnswer>(router, "draft_pull_request_text", "path", "headBranch", "baseBranch", "threadId");
}

}  // namespace commands
