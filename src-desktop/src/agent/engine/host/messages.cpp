// The facade's operations that start work on a thread: creating it, sending a message, and
// handling the messages that wait in its queue.

#include <utility>
#include <variant>

#include "agent/engine/attachments/attachments.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/context/context.hpp"
#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/dispatch_error.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/host/rules.hpp"
#include "agent/engine/store/receipt.hpp"
#include "agent/names/rules.hpp"
#include "base/text.hpp"
#include "git/branches.hpp"
#include "git/error.hpp"
#include "git/status.hpp"

namespace agent::engine::host {

namespace command = contract::command;

namespace {

// What a receipt already stored under the message's command id answers: the message id when the
// engine accepted this thread's message, else the refusal it stored or the reuse of the id.
std::expected<void, AgentError> receipt_answer(const store::Receipt& receipt, std::string_view thread_id,
                                                const std::string& command_id) {
  // A receipt under this command id that belongs to another thread means the id was reused. This
  // is checked before the stored rejection, so a reused id is reported as reuse even when the
  // earlier command had been refused.
  if (receipt.thread_id != thread_id) return agent::fail(error(contract::DispatchError::command_id_reused(command_id)));
  // For the same thread, a stored rejection is answered again rather than dispatching anew. A
  // receipt without a rejection answers success, and `send_message` then returns the message id.
  if (receipt.rejection) return agent::fail(error(contract::DispatchError::refused_before(*receipt.rejection)));
  return {};
}

// Pairs each upload that has an id with the attachment saved for it: uploads and saved records both
// list the images first, then the files, in the order given.
std::vector<std::pair<std::string, std::string>> upload_pairs(const agent::attachments::Uploads& uploads,
                                                              const std::vector<contract::ChatAttachment>& saved) {
  // An upload may have no id, so each entry is optional. Index i here matches `saved[i]` only
  // because both lists put the images first and then the files.
  std::vector<std::optional<std::string>> upload_ids;
  for (const auto& image : uploads.images) upload_ids.push_back(image.id);
  for (const auto& file : uploads.files) upload_ids.push_back(file.id);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Pairing stops at the shorter list, so surplus uploads or surplus saved records get no pair.
  for (std::size_t i = 0; i < upload_ids.size() && i < saved.size(); ++i) {
    // An upload without an id is skipped, but `i` still advances, so later uploads stay aligned
    // with their saved records.
    if (!upload_ids[i]) continue;
    const std::variant<contract::ImageAttachment, contract::FileAttachment>& record = saved[i];
    // Both attachment kinds have an `id` member; the generic lambda reads it from whichever
    // alternative the record holds.
    pairs.emplace_back(*upload_ids[i], std::visit([](const auto& a) { return a.id; }, record));
  }
  return pairs;
}

}  // namespace

boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> Chat::create_thread(
    NewThread request, policy::Caller caller) const {
  // The check runs only when the window names a branch. A git status failure answers its message
  // text. A HEAD on any other branch answers `branch_changed`, and nothing is dispatched.
  if (request.branch) {
    auto status = co_await git::status::working_copy(request.worktree);
    if (!status) co_return agent::fail(status.error().message());
    if (status->head.branch != request.branch) co_return agent::fail(std::string(git::branches::branch_changed));
  }
  command::ThreadCreate create;
  // The command id is derived from the thread id, so creating the same thread id again repeats the
  // same command id. For example, thread "t1" gives "create-t1".
  create.thread_id = request.thread_id ? std::move(*request.thread_id) : fresh_id();
  create.command_id = "create-" + create.thread_id;
  create.title = std::string(new_chat_title);
  create.model_selection = model_selection(std::move(request.instance_id), request.selection);
  create.runtime_mode = request.runtime_mode;
  create.interaction_mode = contract::InteractionMode::default_;
  create.created_by = contract::Actor::user;
  create.creation_source = contract::CreationSource::web;
  // Only the chat's own temporary branch is recorded: the naming job may rename it later, and a
  // branch the user named is theirs.
  if (request.branch && names::is_temporary_branch(*request.branch)) create.branch = std::move(request.branch);
  // The path is stored as lossy UTF-8 text. `threads_in` later compares against exactly this text.
  create.worktree_path = base::lossy_utf8(request.worktree.native());
  auto created = co_await dispatch_then_shell(contract::AgentCommand(std::move(create)), caller);
  co_return created;
}

boost::asio::awaitable<std::expected<std::string, AgentError>> Chat::send_message(NewMessage request,
                                                                                   policy::Caller caller) const {
  // For example, message id "m1" gives command id "send-m1". A resend with the same message id
  // produces the same command id, so the receipt lookup below finds the first attempt.
  std::string message_id = request.message_id ? std::move(*request.message_id) : fresh_id();
  const std::string command_id = "send-" + message_id;
  dispatch::Engine engine = engine_;

  // A message sent again under its id is not saved or dispatched a second time.
  auto receipt = co_await engine.accepted(command_id);
  // A failure of the receipt lookup itself ends the call before anything is read or saved.
  if (!receipt) co_return agent::fail(error(receipt.error()));
  // The outer expected succeeded and the inner optional holds a receipt: this command id was seen
  // before. The stored outcome is answered, and nothing is saved or dispatched again.
  if (*receipt) {
    if (auto answered = receipt_answer(**receipt, request.thread_id, command_id); !answered)
      co_return agent::fail(std::move(answered.error()));
    co_return message_id;
  }

  // The thread is read before anything is saved, so that a message to an unknown thread leaves no
  // file behind.
  std::optional<bool> first_message;
  // The callback runs inside the engine read. It sets `first_message` only when the thread has a
  // projection: true when the thread has no runs yet. An unknown thread leaves `first_message`
  // empty.
  dispatch::ReadFn read = [&first_message](const std::optional<contract::ThreadProjection>& projection) {
    if (projection) first_message = projection->runs.empty();
  };
  // The callback captures `first_message` by reference. This works because the local lives in this
  // coroutine frame across the await.
  auto reading = engine.read(request.thread_id, std::move(read));
  auto read_done = co_await std::move(reading);
  if (!read_done) co_return agent::fail(error(read_done.error()));
  // An unknown thread is refused here, before `attachments_->save`, so no attachment file is
  // written for it.
  if (!first_message) co_return agent::fail(std::string(unknown_thread));

  // Uploads are saved under the thread. A save failure answers its error, and nothing has been
  // dispatched yet.
  auto saving = attachments_->save(request.thread_id, request.uploads);
  auto saved = co_await std::move(saving);
  if (!saved) co_return agent::fail(std::move(saved.error()));
  // Context records that refer to upload ids are rewritten to the ids of the saved attachments,
  // using the pairs from `upload_pairs`.
  if (request.context) context::remap_attachments(request.context->records, upload_pairs(request.uploads, *saved));

  std::optional<std::string> seed;
  // A title seed is derived only for the thread's first message. An empty derived seed leaves
  // `seed` unset, and `name_thread` then skips the title step.
  if (*first_message) {
    std::string derived = names::seed(request.text);
    if (!derived.empty()) seed = std::move(derived);
  }
  // Naming needs both the window's request and text that is not blank after trimming. A
  // whitespace-only message spawns no naming job.
  const bool naming = request.generate_names && !git::trimmed_text(request.text).empty();

  command::MessageDispatch message;
  message.command_id = command_id;
  message.thread_id = request.thread_id;
  message.message_id = message_id;
  message.text = request.text;
  // This is a copy, because `*saved` is still needed to discard the files if dispatch fails.
  message.attachments = *saved;
  message.context = std::move(request.context);
  // This is a copy, because `seed` is moved into the naming job after a successful dispatch.
  message.title_seed = seed;
  message.dispatch_mode = contract::dispatch::QueueAfterActive{};
  message.created_by = contract::Actor::user;
  message.creation_source = contract::CreationSource::web;
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(message)), caller);
  // On a failed dispatch, the attachments saved above are discarded, and the dispatch error is
  // answered.
  if (!dispatched) {
    attachments_->discard(request.thread_id, *saved);
    co_return agent::fail(std::move(dispatched.error()));
  }
  // Naming jobs start only after the engine accepted the message. They are spawned, not awaited,
  // so the message id returns without waiting for a title or branch name.
  if (naming) spawn_name_jobs(request.thread_id, std::move(seed), std::move(request.text));
  co_return message_id;
}

boost::asio::awaitable<std::expected<void, AgentError>> Chat::edit_queued(
    std::string thread_id, std::string message_id, std::string text,
    std::optional<contract::MessageContext> context, policy::Caller caller) const {
  // The queued run is looked up under the thread's lock. An unknown thread or message fails here,
  // before any command is built.
  auto queued_message = co_await queued(thread_id, std::move(message_id));
  if (!queued_message) co_return agent::fail(std::move(queued_message.error()));
  command::QueuedRunEdit edit;
  // A fresh command id means each edit request is a new command, unlike `send_message`, which
  // derives its id from the message id.
  edit.command_id = fresh_id();
  edit.thread_id = std::move(thread_id);
  edit.run_id = std::move(queued_message->queued_run_id);
  edit.text = std::move(text);
  edit.context = std::move(context);
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(edit)), caller);
  co_return dispatched;
}

boost::asio::awaitable<std::expected<void, AgentError>> Chat::cancel_queued(std::string thread_id,
                                                                             std::string message_id,
                                                                             policy::Caller caller) const {
  // This is the same lookup as `edit_queued`. A message that is not queued fails before the cancel
  // command is built.
  auto queued_message = co_await queued(thread_id, std::move(message_id));
  if (!queued_message) co_return agent::fail(std::move(queued_message.error()));
  command::QueuedRunCancel cancel;
  cancel.command_id = fresh_id();
  cancel.thread_id = std::move(thread_id);
  cancel.run_id = std::move(queued_message->queued_run_id);
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(cancel)), caller);
  co_return dispatched;
}

boost::asio::awaitable<std::expected<void, AgentError>> Chat::send_queued_now(std::string thread_id,
                                                                               std::string message_id,
                                                                               policy::Caller caller) const {
  auto queued_message = co_await queued(thread_id, std::move(message_id));
  if (!queued_message) co_return agent::fail(std::move(queued_message.error()));
  // A queued message with an open agent request cannot be sent now and answers the
  // `request_pending` code.
  if (queued_message->has_pending_request) co_return agent::fail(AgentError::code(request_pending));
  // Without an active run, the queue is resumed at this queued run. With one, the queued run is
  // promoted to steer the active run.
  if (!queued_message->active_run_id) {
    command::QueueResume resume;
    resume.command_id = fresh_id();
    resume.thread_id = std::move(thread_id);
    resume.run_id = std::move(queued_message->queued_run_id);
    auto dispatched = co_await dispatch(contract::AgentCommand(std::move(resume)), caller);
    co_return dispatched;
  }
  command::PromoteToSteer steer;
  steer.command_id = fresh_id();
  steer.thread_id = std::move(thread_id);
  steer.queued_run_id = std::move(queued_message->queued_run_id);
  // The steer names both runs: the queued one being promoted and the active run it targets.
  steer.target_run_id = std::move(*queued_message->active_run_id);
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(steer)), caller);
  co_return dispatched;
}

boost::asio::awaitable<std::expected<void, AgentError>> Chat::resume_queue(std::string thread_id,
                                                                            policy::Caller caller) const {
  // Unlike `send_queued_now`, no run id is set, so the resume names no particular queued run.
  command::QueueResume resume;
  resume.command_id = fresh_id();
  resume.thread_id = std::move(thread_id);
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(resume)), caller);
  co_return dispatched;
}

}  // namespace agent::engine::host
