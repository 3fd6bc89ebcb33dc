// The naming job of a new message: once the agent has started working on the thread, an agent
// writes a title for it (replacing the provisional one taken from the first message) and a name for
// its temporary branch. The job reports nothing; every failure leaves the thread as it was.

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/chat_agents.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/chat_state.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/host/rules.hpp"
#include "agent/names/rules.hpp"
#include "git/branches.hpp"
#include "git/error.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "os/log.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"

namespace agent::engine::host {

namespace asio = boost::asio;
namespace command = contract::command;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = os::logger("agent::engine::host");
  return logger;
}

// Runs both steps concurrently on one strand and waits for both; an exception of either is logged
// and does not stop the other.
asio::awaitable<void> both(asio::awaitable<void> first, asio::awaitable<void> second) {
  auto together = [](asio::awaitable<void> first, asio::awaitable<void> second) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto [order, first_failure, second_failure] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(first), asio::deferred),
                                                         asio::co_spawn(executor, std::move(second), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& failure : {first_failure, second_failure}) {
      if (!failure) continue;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log()->error("agent engine: a naming step failed: {}", e.what());
      } catch (...) {
        log()->error("agent engine: a naming step failed");
      }
    }
  };
  co_await runtime::on_strand(together(std::move(first), std::move(second)));
}

// The names taken in the repository: its local branches and the branch of each of its worktrees.
// Remote-tracking branches do not take a local name.
std::set<std::string, std::less<>> names_in_use(const ::model::BranchList& listing) {
  std::set<std::string, std::less<>> used;
  for (const auto& branch : listing.branches) used.insert(branch.name);
  for (const auto& worktree : listing.worktrees)
    if (worktree.branch) used.insert(*worktree.branch);
  return used;
}

asio::awaitable<void> run_job(Chat chat, std::string thread_id, std::optional<std::string> seed, std::string text) {
  auto job = chat.name_thread(std::move(thread_id), std::move(seed), std::move(text));
  co_await std::move(job);
}

}  // namespace

void Chat::spawn_name_jobs(std::string thread_id, std::optional<std::string> seed, std::string text) const {
  runtime_->spawn(run_job(clone(), std::move(thread_id), std::move(seed), std::move(text)));
}

asio::awaitable<void> Chat::name_thread(std::string thread_id, std::optional<std::string> seed,
                                        std::string text) const {
  // 1. Wait until the agent has started its turn: a message that never gets that far gets no names.
  bool started = false;
  for (std::size_t check = 0; check < timings_.turn_checks; ++check) {
    const TurnState state = co_await turn_started(thread_id);
    if (state == TurnState::started) {
      started = true;
      break;
    }
    if (state != TurnState::not_yet) co_return;
    if (check + 1 < timings_.turn_checks) co_await runtime::sleep(timings_.turn_check_interval);
  }
  if (!started) co_return;

  // 2. The row as it stands now.
  auto row = co_await shell(thread_id);
  if (!row) co_return;

  // 3. The title and the branch, each on its own.
  asio::awaitable<void> title = [](Chat chat, std::string thread_id, std::optional<std::string> seed,
                                   std::string text) -> asio::awaitable<void> {
    if (!seed) co_return;
    auto applying = chat.apply_title(std::move(thread_id), std::move(*seed), std::move(text));
    co_await std::move(applying);
  }(*this, thread_id, std::move(seed), text);
  asio::awaitable<void> branch = apply_branch(std::move(*row), std::move(text));
  co_await both(std::move(title), std::move(branch));
}

asio::awaitable<TurnState> Chat::turn_started(std::string thread_id) const {
  TurnState state = TurnState::gone;
  dispatch::ReadFn read = [&state](const std::optional<contract::ThreadProjection>& projection) {
    if (projection) state = turn_state(*projection);
  };
  dispatch::Engine engine = engine_;
  auto reading = engine.read(std::move(thread_id), std::move(read));
  auto read_done = co_await std::move(reading);
  if (!read_done) co_return TurnState::gone;
  co_return state;
}

asio::awaitable<void> Chat::apply_title(std::string thread_id, std::string seed, std::string text) const {
  auto asking = agents_->name(names::Kind::title, std::move(text));
  std::optional<std::string> title = co_await std::move(asking);
  if (!title || *title == seed) co_return;

  // The user (or another command) may have renamed the thread meanwhile: their title stays.
  auto row = co_await shell(thread_id);
  if (!row || row->title != seed) co_return;

  command::MetadataUpdate update;
  update.command_id = fresh_id();
  update.thread_id = thread_id;
  update.title = *title;
  auto dispatched = co_await dispatch(contract::AgentCommand(std::move(update)), policy::Caller::Internal);
  if (!dispatched) co_return;

  // A Codex session names its own conversation too; its failure changes nothing here.
  auto renaming = sessions_->rename(std::move(thread_id), std::move(*title));
  co_await std::move(renaming);
}

asio::awaitable<void> Chat::apply_branch(contract::ThreadShell row, std::string text) const {
  if (!row.branch || !names::is_temporary_branch(*row.branch)) co_return;
  const std::string temporary = *row.branch;
  const std::filesystem::path worktree = row.worktree_path;

  // The worktree must still be on the chat's branch: a user who switched keeps what they chose.
  auto head = co_await git::read(worktree, {"symbolic-ref", "-q", "--short", "HEAD"});
  if (!head || git::trimmed_text(*head) != temporary) co_return;

  // One attempt per thread and run of the process, whether it finds a name or not.
  {
    std::lock_guard lock(branch_jobs_->mutex);
    if (!branch_jobs_->threads.insert(row.id).second) co_return;
  }

  auto asking = agents_->name(names::Kind::branch, std::move(text));
  std::optional<std::string> answer = co_await std::move(asking);
  if (!answer) co_return;

  auto listing = co_await git::refs::branches(worktree);
  if (!listing) co_return;
  std::string renamed = names::unique_branch("van/" + *answer, names_in_use(*listing));

  auto renaming = git::branches::rename_current_branch(worktree, temporary, renamed);
  auto done = co_await std::move(renaming);
  if (!done) co_return;
  auto recording = record_branch(std::move(row), std::move(renamed));
  co_await std::move(recording);
}

asio::awaitable<void> Chat::record_branch(contract::ThreadShell row, std::string renamed) const {
  command::MetadataUpdate update;
  update.command_id = fresh_id();
  update.thread_id = row.id;
  update.branch = renamed;
  const contract::AgentCommand recorded(std::move(update));
  // Once more under the same id: a repeat that the engine did take is answered from its receipt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto dispatched = co_await dispatch(recorded, policy::Caller::Internal);
    if (dispatched) co_return;
    if (attempt == 1) log()->warn("agent engine: the renamed chat branch was not recorded: {}", dispatched.error().message());
  }
  // The thread still names the temporary branch: git is put back to it, unless the branch has moved
  // on since (checked under the repository's write lock).
  const std::string temporary = *row.branch;
  auto restoring = git::branches::rename_current_branch(row.worktree_path, renamed, temporary);
  auto restored = co_await std::move(restoring);
  if (!restored)
    log()->warn("agent engine: the chat branch keeps its new name that the thread does not record: {}",
                restored.error().message());
  else
    log()->warn("agent engine: the chat branch was renamed back to its temporary name");
}

}  // namespace agent::engine::host
