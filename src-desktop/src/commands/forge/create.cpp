#include "commands/forge/create.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "commands/repository/avatars.hpp"
#include "commands/forge/write.hpp"
#include "forge/avatars.hpp"
#include "forge/create.hpp"
#include "git/request.hpp"
#include "git/status.hpp"

namespace commands {

boost::asio::awaitable<std::expected<model::PullRequest, model::PullRequestCreateError>> create_pull_request(
    const Core& core, std::string path, model::PullRequestCreateInput input) {
  using E = model::PullRequestCreateError;
  auto resolving = write_target(core, std::move(path));
  std::optional<WriteTarget> target = co_await std::move(resolving);
  if (!target) co_return std::unexpected(E::context_changed);

  // The branch as the forge will see it: pushed under the same name, nothing unpushed.
  auto reading = git::status::working_copy(target->repository);
  auto status = co_await std::move(reading);
  if (!status) co_return std::unexpected(E::context_changed);
  if (auto head = forge::create::validate_head(status->head, target->remote.remote, input.head_branch); !head)
    co_return std::unexpected(head.error());
  // The base as the remote has it; the git message is not passed on.
  auto checking = git::request::check_base(target->repository, target->remote.remote, input.base_branch);
  auto base = co_await std::move(checking);
  if (!base) co_return std::unexpected(E::rejected);

  if (auto valid = forge::create::validate(target->remote, target->account, input); !valid)
    co_return std::unexpected(valid.error());
  if (!core.http) co_return std::unexpected(E::failed);

  std::optional<forge::create::Outcome> created;
  std::function<void()> work = [&] {
    created.emplace(forge::create::create(*core.http, core.forges, target->remote, target->token, input));
  };
  auto running = run_operation(std::move(work));
  const Ran ran = co_await std::move(running);
  if (ran == Ran::not_started) co_return std::unexpected(E::failed);
  if (ran == Ran::broke || !created) co_return std::unexpected(E::outcome_unknown);
  if (!*created) co_return std::unexpected(created->error());

  // The author's picture as the front end may show it; this step cannot fail the creation.
  std::vector<model::PullRequest> records;
  records.push_back(std::move(**created));
  if (auto cache = avatar_cache(core, target->remote.host)) {
    auto preparing = forge::avatars::prepare_requests(*cache, target->remote, target->token, records);
    co_await std::move(preparing);
  }
  co_return std::move(records.front());
}

}  // namespace commands
