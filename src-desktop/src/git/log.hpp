#pragma once

// The commit log: git's NUL-separated log records read into commits.
//
// The history lists commits with "log -z --decorate=full --no-show-signature" and the format
// `log::format`: ten fields per commit (id, parents, author name, e-mail and time, committer name,
// e-mail and time, decorations, subject), every field and every commit ended by NUL.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "model/repository.hpp"

namespace git::log {

inline constexpr std::string_view format = "--format=%H%x00%P%x00%an%x00%ae%x00%at%x00%cn%x00%ce%x00%ct%x00%D%x00%s";
inline constexpr std::size_t fields_per_commit = 10;

// The commits of the output, in its order. Parse "expected a multiple of 10 fields, got {}",
// "bad author time {}", "bad commit time {}".
std::expected<std::vector<model::Commit>, GitError> parse(std::string_view output);

// One commit from its first nine fields and its subject (shared with the one-commit detail).
std::expected<model::Commit, GitError> commit_from_fields(std::span<const std::string> fields, std::string subject);

}  // namespace git::log
