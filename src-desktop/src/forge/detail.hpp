#pragma once

// Everything the pull-request view shows about one pull request (GitHub) or merge request
// (GitLab), in one load. GitLab's load is its client's own. On GitHub the detail query comes first
// (its failure is the load's); then the diff, the conversation, the merge options, the reviewers
// and the checks are loaded side by side and folded: a refused token anywhere fails the whole load
// (the user must add the account again), any other failure only leaves its section empty, and a
// diff that could not be had (too large included) is marked "patchUnavailable".
//
// The load runs on the async runtime; every request goes out on its blocking pool (forge/on_pool.hpp),
// the side loads side by side. Dropping the load (cancelling it, destroying its task) starts no
// further request and stops its waits; a request already sent finishes on the pool and is dropped,
// which is why each step holds a share of the `DetailRequest`. Every message names the remote's
// host.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"

namespace http {
class Client;
}

namespace runtime {
class Runtime;
}

namespace forge {

// What one detail load asks for. The steps of the load share it, and a step still running when the
// load is dropped keeps it (and the client) alive until it ends.
struct DetailRequest {
  std::shared_ptr<const http::Client> client;
  Settings settings;
  model::ForgeRemote remote;
  std::string token;
  std::uint64_t number = 0;
};

boost::asio::awaitable<std::expected<model::PullRequestDetail, ForgeError>> pull_request_detail(
    runtime::Runtime& runtime, std::shared_ptr<const DetailRequest> request);

}  // namespace forge

namespace forge::github {

// The REST address of a pull request's diff: the host's REST base, then
// "/repos/<owner>/<name>/pulls/<number>" with owner and name percent-encoded.
std::string diff_url(const Settings& settings, const model::ForgeRemote& remote, std::uint64_t number);

boost::asio::awaitable<std::expected<model::PullRequestDetail, ForgeError>> pull_request_detail(
    runtime::Runtime& runtime, std::shared_ptr<const DetailRequest> request);

}  // namespace forge::github
