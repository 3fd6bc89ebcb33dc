#pragma once

// The commands that read pull requests (GitHub) and merge requests (GitLab) of a repository's
// origin forge without changing anything: a page of the list, the whole detail of one, one file
// and every file path at its head commit, and whether a base branch exists among the forge
// remote's tracking branches.
//
// Each body checks that the repository is open, resolves the forge (connected_forge: the remote,
// the stored account and its token), then runs the forge client on the blocking pool; a page of
// the list, asked for many times over, does all of it in one job on the pool while the origin's
// URL is remembered (no git child). Failures are the texts the front end shows.
// Each body takes the application state and plain values, so that the desktop router and the
// remote routing call the same code; `core` must outlive the awaited call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"

namespace commands {

class Router;

// One page of at most 50, most recently updated first, in `state` (every state without one), from
// `cursor` (the first page without one). The forge remote and the account come with every page.
boost::asio::awaitable<std::expected<model::PullRequestList, std::string>> list_pull_requests(
    const Core& core, std::string path, std::optional<model::PullRequestState> state, std::optional<std::string> cursor);

boost::asio::awaitable<std::expected<model::PullRequestDetail, std::string>> get_pull_request(const Core& core,
                                                                                             std::string path,
                                                                                             std::uint64_t number);

// The file at `head_oid` (checked first, then `file_path`) of the repository the pull request
// comes from; at most 1 MiB of it.
boost::asio::awaitable<std::expected<model::ForgeFileContent, std::string>> get_pull_request_file(
    const Core& core, std::string path, std::uint64_t number, std::string head_oid, std::string file_path);

boost::asio::awaitable<std::expected<model::ForgeFileTree, std::string>> get_pull_request_tree(const Core& core,
                                                                                              std::string path,
                                                                                              std::uint64_t number);

// Whether `base` is a tracking branch of the forge's remote; nothing is fetched.
boost::asio::awaitable<std::expected<void, std::string>> check_pull_request_base(const Core& core, std::string path,
                                                                                 std::string base);

// list_pull_requests ("path", "state", "cursor"), get_pull_request ("path", "number"),
// get_pull_request_file ("path", "number", "headOid", "filePath"), get_pull_request_tree ("path",
// "number"), check_pull_request_base ("path", "base").
void register_forge_pull_requests(Router& router);

}  // namespace commands
