#pragma once

// Everything the pull-request view shows about one pull request (GitHub) or merge request
// (GitLab), in one load. GitLab's load is its client's own. On GitHub the detail query comes first
// (its failure is the load's); then the diff, the conversation, the merge options, the reviewers
// and the checks are loaded side by side and folded: a refused token anywhere fails the whole load
// (the user must add the account again), any other failure only leaves its section empty, and a
// diff that could not be had (too large included) is marked "patchUnavailable".
//
// Blocking: the load waits for all five side loads, each on a thread of its own; asynchronous
// callers run it on the blocking pool. Every message names the remote's host.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"

namespace http {
class Client;
}

namespace forge {

std::expected<model::PullRequestDetail, ForgeError> pull_request_detail(const http::Client& client,
                                                                        const Settings& settings,
                                                                        const model::ForgeRemote& remote,
                                                                        std::string_view token, std::uint64_t number);

}  // namespace forge

namespace forge::github {

// The REST address of a pull request's diff: the host's REST base, then
// "/repos/<owner>/<name>/pulls/<number>" with owner and name percent-encoded.
std::string diff_url(const Settings& settings, const model::ForgeRemote& remote, std::uint64_t number);

std::expected<model::PullRequestDetail, ForgeError> pull_request_detail(const http::Client& client,
                                                                        const Settings& settings,
                                                                        const model::ForgeRemote& remote,
                                                                        std::string_view token, std::uint64_t number);

}  // namespace forge::github
