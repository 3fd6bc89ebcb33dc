#pragma once

// The folders of a working tree that git ignores whole, so that the repository watcher never
// watches them (build output, dependency folders): whatever happens inside one is ignored anyway.
//
// "git ls-files -o -i --directory" also lists a folder that merely holds nothing but ignored files
// (a "logs/" with only "*.log" in it); a file made there later need not be ignored. So every folder
// it lists is asked about once more with "git check-ignore", which answers only for the folders the
// rules themselves ignore, and below which nothing can be taken back in.

#include <expected>
#include <filesystem>
#include <set>
#include <string>

namespace workspace::watch {

// The absolute paths of the folders in `repository` that git's ignore rules ignore, without their
// trailing separator. Runs git twice and blocks until it has answered; fails with a text.
std::expected<std::set<std::filesystem::path>, std::string> ignored_folders(const std::filesystem::path& repository);

}  // namespace workspace::watch
