#pragma once

// One commit in detail: its log record with the raw message, and the files it changed against its
// first parent (or the empty tree) with their line counts.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "model/history.hpp"
#include "model/repository.hpp"

namespace git::show {

// The one-commit log format: the history's ten fields with the raw message (%B) last.
inline constexpr std::string_view detail_format =
    "--format=%H%x00%P%x00%an%x00%ae%x00%at%x00%cn%x00%ce%x00%ct%x00%D%x00%B";

// The commit record (subject = the message's first line) and the body (the rest, trimmed).
// Parse "expected 10 fields for one commit, got {}", "bad author time {}", "bad commit time {}".
std::expected<std::pair<model::Commit, std::string>, GitError> parse_commit(std::string_view output);

// Output of a listing made with "--name-status" and "-z": the files with their change kinds, counts
// absent. Parse "empty status", "unknown status {}", "status {} without a path",
// "status {} without its new path".
std::expected<std::vector<model::CommitFile>, GitError> parse_name_status(std::string_view output);

// The files with the counts recorded for their paths (a later count of a path wins; counts beyond
// 32 bits are capped), in the files' order.
std::vector<model::CommitFile> with_counts(std::vector<model::CommitFile> files,
                                           std::vector<model::CommitFileStat> stats);

// The raw output of "diff-tree -r --no-commit-id -M <listing> -z" of `commit` against `parent`
// (or "--root" without one). `listing` is "--name-status" or "--numstat"; both ids must be 4 to 64
// hexadecimal digits (Parse "not a commit hash: {}").
Task<std::string> files_output(std::filesystem::path path, std::string commit, std::string listing,
                               std::optional<std::string> parent);

// The commit `oid` (4 to 64 hexadecimal digits) with its body and changed files.
Task<model::CommitDetail> detail(std::filesystem::path path, std::string oid);

}  // namespace git::show
