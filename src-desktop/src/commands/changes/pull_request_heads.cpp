/*
 * Lets both pull-request commands run only when the open repository's origin is on a known forge,
 * and then hands the work to git. origin_forge performs the shared check: an open repository, a
 * forge status, and a forge inside that status. It answers the repository path together with the
 * forge remote. Errors from this check pass through unchanged, while errors from the git steps are
 * worded with err.
 */
#include "commands/changes/pull_request_heads.hpp"

#include <filesystem>
#include <utility>

#include "commands/declare.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/helpers.hpp"
#include "git/conflicts.hpp"
#include "git/switch.hpp"

namespace commands {

using boost::asio::awaitable;

namespace {

// Keeps the resolved path and the forge remote together, so both commands take them from a single
// check.
struct OnForge {
  std::filesystem::path repository;
  model::ForgeRemote remote;
};

// The open repository and the forge its origin is on.
awaitable<std::expected<OnForge, std::string>> origin_forge(const Core& core, const std::string& path) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto status = co_await forge_status(core, *repository);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // A status without a forge is refused here, so no git step runs against an unknown host.
  if (!status->forge) co_return std::unexpected(std::string(not_on_forge_text));
  co_return OnForge{std::move(*repository), std::move(*status->forge)};
}

}  // namespace

awaitable<std::expected<std::string, std::string>> checkout_pull_request(const Core& core, std::string path,
                                                                          std::uint64_t number) {
  auto place = co_await origin_forge(core, path);
  if (!place) co_return std::unexpected(std::move(place.error()));
  // The remote name and kind come from the forge status, not from the caller.
  auto summary = co_await git::switch_::checkout_pull_request(std::move(place->repository), place->remote.remote,
                                                              place->remote.kind, number);
  if (!summary) co_return std::unexpected(err(std::move(summary.error())));
  co_return std::move(*summary);
}

awaitable<std::expected<std::optional<model::ConflictPreview>, std::string>> predict_request_conflicts(
    const Core& core, std::string path, std::string head_branch, std::optional<std::string> head_oid,
    std::string base_branch) {
  auto place = co_await origin_forge(core, path);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto preview = co_await git::conflicts::predict(std::move(place->repository), place->remote.remote,
                                                  std::move(head_branch), std::move(head_oid), std::move(base_branch));
  if (!preview) co_return std::unexpected(err(std::move(preview.error())));
  // An empty optional is still a success, distinct from an error text.
  co_return std::move(*preview);
}

void register_changes_pull_request_heads(Router& router) {
  declare<&checkout_pull_request>(router, "checkout_pull_request", "path", "number");
  // Only the prediction is registered with RecordAnswer; the checkout answers git's plain summary.
  declare<&predict_request_conflicts, RecordAnswer>(router, "predict_request_conflicts", "path", "headBranch",
                                                    "headOid", "baseBranch");
}

}  // namespace commands
