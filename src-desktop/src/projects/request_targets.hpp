#pragma once

// The saved pull-request targets of every repository: a default base and per-branch bases, kept in
// "request-targets.json" in the application data folder and keyed by the repository's common git
// folder, so that all worktrees of a repository share one entry.
//
// Nothing is kept in memory: every operation reads the file again, and a change rewrites the whole
// file, all under one process-wide lock held from before the read until after the replacement, so
// two changes never interleave. The operations block on file input and output; asynchronous
// callers run them on the blocking pool.
//
// A file that exists but cannot be read is never overwritten: changes fail until it is repaired or
// removed, so a typo in the file does not cost the user every saved target.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "model/request_targets.hpp"
#include "projects/settings_file.hpp"

namespace projects::request_targets {

inline constexpr std::string_view file_name = "request-targets.json";

// The one lock of the file.
extern base::Guarded<> LOCK;

// The key of a repository: its common git folder as text, invalid UTF-8 replaced by U+FFFD.
std::string repository_key(const std::filesystem::path& common_dir);

// Every repository's targets; a missing file gives none. Only with LOCK held.
std::expected<model::RequestTargetsMap, std::string> load(const std::filesystem::path& data_dir);

// The targets of one repository (its common git folder); empty targets when none are saved.
std::expected<model::RequestTargets, std::string> get(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& repository);

// Changes one repository's targets and answers them as they are afterwards:
// - no branch: the default becomes `base` (none when absent);
// - a branch with a base: that branch's base is set;
// - a branch without a base: that branch's entry goes, so it follows the default again;
// - `inherit_branch` (only without a branch): that branch's entry goes too, in the same save.
// Names are not checked here. A repository left with no default and no branch entries is removed
// from the file. The file is rewritten on every call that gets that far.
std::expected<model::RequestTargets, std::string> set(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& repository,
                                                      const std::optional<std::string>& branch,
                                                      const std::optional<std::string>& base,
                                                      const std::optional<std::string>& inherit_branch);

}  // namespace projects::request_targets
