#pragma once

// The pull requests (merge requests on GitLab) that contain one commit, for the history view:
// `get_commit_requests` goes from an open repository to its forge, asks it once for the first 50,
// and answers them with their authors' pictures made ones the front end may load.
//
// The forge and its account are resolved before the commit id is looked at, so a repository
// without a forge answers that, whatever the id. The body takes the application state and plain
// values, so the desktop router and the remote routing call the same code; `core` must outlive the
// awaited call. Failures are the texts the front end shows.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/pull_request.hpp"

namespace commands {

class Router;

// This repository's pull requests that contain `oid` (40 or 64 lower-case hexadecimal digits);
// "truncated" when the forge may know more than it answered.
boost::asio::awaitable<std::expected<model::CommitRequests, std::string>> get_commit_requests(const Core& core,
                                                                                             std::string path,
                                                                                             std::string oid);

// get_commit_requests ("path", "oid").
void register_repository_commit_requests(Router& router);

}  // namespace commands
