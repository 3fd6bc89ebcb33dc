#pragma once

// The recent-projects list: "recent-repositories.json" in the application data folder, newest
// first, pinned entries kept. Every operation reads the file again; a change rewrites it whole
// under one process-wide lock held across read, change and save. The operations block on file
// input and output.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/history.hpp"
#include "model/project.hpp"

namespace projects::recents {

inline constexpr std::string_view file_name = "recent-repositories.json";

// The entries in file order, or the error's text.
std::expected<std::vector<model::RecentRepository>, std::string> list(const std::filesystem::path& data_dir);

// Replaces the file with these entries.
std::expected<void, std::string> save(const std::filesystem::path& data_dir,
                                      const std::vector<model::RecentRepository>& entries);

// Records the opening of a repository (used by `open_repository` with the record it answers).
std::expected<void, std::string> record(const std::filesystem::path& data_dir, const model::RepositoryInfo& info);

}  // namespace projects::recents
