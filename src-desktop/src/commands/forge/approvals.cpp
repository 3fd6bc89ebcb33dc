#include "commands/forge/approvals.hpp"

#include <utility>

#include "commands/forge/write.hpp"
#include "forge/approvals.hpp"
#include "forge/review_marks.hpp"

namespace commands {

namespace {

using ApprovalCode = model::PullRequestApprovalError;
using ViewedCode = model::PullRequestFileViewedError;
using ResolveCode = model::PullRequestThreadResolveError;

}  // namespace

boost::asio::awaitable<std::expected<void, ApprovalCode>> set_pull_request_approval(
    const Core& core, std::string path, model::PullRequestApprovalInput input) {
  // Approvals have no "outcome_unknown": a write that broke off part way can only be "failed".
  const Stops<ApprovalCode> stops{ApprovalCode::context_changed, ApprovalCode::failed, ApprovalCode::failed};
  auto operation = [&core, &input](const http::Client& client, const WriteTarget& target) {
    return forge::set_pull_request_approval(client, core.forges, target.remote, target.account, target.token, input);
  };
  auto running = run_write<void, ApprovalCode>(core, std::move(path), stops, operation);
  auto outcome = co_await std::move(running);
  co_return outcome;
}

boost::asio::awaitable<std::expected<void, ViewedCode>> set_pull_request_file_viewed(
    const Core& core, std::string path, model::PullRequestFileViewedInput input) {
  const Stops<ViewedCode> stops{ViewedCode::context_changed, ViewedCode::failed, ViewedCode::outcome_unknown};
  auto operation = [&core, &input](const http::Client& client, const WriteTarget& target) {
    return forge::review::set_file_viewed(client, core.forges, target.remote, target.account, target.token, input);
  };
  auto running = run_write<void, ViewedCode>(core, std::move(path), stops, operation);
  auto outcome = co_await std::move(running);
  co_return outcome;
}

boost::asio::awaitable<std::expected<void, ResolveCode>> set_pull_request_thread_resolved(
    const Core& core, std::string path, model::PullRequestThreadResolveInput input) {
  const Stops<ResolveCode> stops{ResolveCode::context_changed, ResolveCode::failed, ResolveCode::outcome_unknown};
  auto operation = [&core, &input](const http::Client& client, const WriteTarget& target) {
    return forge::review::set_thread_resolved(client, core.forges, target.remote, target.account, target.token,
                                                input);
  };
  auto running = run_write<void, ResolveCode>(core, std::move(path), stops, operation);
  auto outcome = co_await std::move(running);
  co_return outcome;
}

}  // namespace commands
