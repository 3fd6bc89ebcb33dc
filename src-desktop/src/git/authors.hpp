#pragma once

// The (commit, author e-mail) pairs of a log, from which the forge clients find the accounts behind
// commits: for each author e-mail, a recent commit of theirs that a remote already has, so that the
// forge can be asked who made it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"

namespace git::authors {

inline constexpr std::string_view format = "--format=%H%x00%ae";

// Output of a log made with "-z" and `format`, in its order. Parse "expected commit and email
// pairs, got {} fields".
std::expected<std::vector<std::pair<std::string, std::string>>, GitError> parse(std::string_view output);

// Passes made at most.
inline constexpr std::size_t scan_passes = 4;

// The newest commit of each e-mail (ASCII case ignored) among the commits reachable from the
// remote's tracking branches: lower-case e-mail -> commit id. Each pass reads at most `limit`
// commits of the authors still missing (reads only; nothing is fetched); the passes stop once one
// lists fewer than `limit` commits or every e-mail has a commit. Any failed pass fails the scan.
Task<std::map<std::string, std::string>> scan(std::filesystem::path repository, std::string remote,
                                              std::vector<std::string> emails, std::size_t limit);

}  // namespace git::authors
