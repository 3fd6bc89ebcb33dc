#pragma once

// The (commit, author e-mail) pairs of a log, from which the forge clients find the accounts behind
// commits.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/error.hpp"

namespace git::authors {

inline constexpr std::string_view format = "--format=%H%x00%ae";

// Output of a log made with "-z" and `format`, in its order. Parse "expected commit and email
// pairs, got {} fields".
std::expected<std::vector<std::pair<std::string, std::string>>, GitError> parse(std::string_view output);

}  // namespace git::authors
