#pragma once

// The two change commands that start from a pull request of the origin's forge but whose work is
// git's alone: checking out its head with a detached HEAD, and predicting the files its merge would
// leave in conflict. Neither asks the forge anything, so neither needs an account: a known forge for
// the "origin" remote is enough. Failures are the texts the front end shows; `core` must outlive the
// awaited call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/history.hpp"

namespace commands {

class Router;

// Fetches the pull request's head into its review reference and detaches HEAD there; the summary.
boost::asio::awaitable<std::expected<std::string, std::string>> checkout_pull_request(const Core& core,
                                                                                      std::string path,
                                                                                      std::uint64_t number);

// The files merging the head into the base would leave in conflict; none when either side names
// no commit.
boost::asio::awaitable<std::expected<std::optional<model::ConflictPreview>, std::string>> predict_request_conflicts(
    const Core& core, std::string path, std::string head_branch, std::optional<std::string> head_oid,
    std::string base_branch);

// checkout_pull_request ("path", "number") and predict_request_conflicts ("path", "headBranch",
// "headOid", "baseBranch").
void register_changes_pull_request_heads(Router& router);

}  // namespace commands
