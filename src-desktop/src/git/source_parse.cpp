#include <algorithm>
#include <set>

#include <spdlog/logger.h>

#include "base/text.hpp"
#include "git/args.hpp"
#include "git/source.hpp"
#include "git/strings.hpp"
#include "os/log.hpp"

namespace git::source {

namespace {

bool valid_utf8(std::string_view bytes) { return base::lossy_utf8(bytes) == bytes; }

// A name that is not UTF-8 cannot travel as text and come back as the same bytes, so a listing
// whose names are used to open files leaves it out (once per listing in the log) and keeps the rest.
void log_left_out(std::size_t count, std::string_view listing) {
  if (count > 0)
    os::logger("git::source")->warn("{}: left out {} file name(s) that are not UTF-8", listing, count);
}

// The records of a listing: a cut listing loses its partial last record, a complete one must end
// with NUL.
std::expected<std::string_view, GitError> whole_records(std::string_view output, bool truncated,
                                                        std::string_view incomplete) {
  if (truncated) {
    const std::size_t last = output.rfind('\0');
    return last == std::string_view::npos ? std::string_view() : output.substr(0, last + 1);
  }
  if (!output.empty() && output.back() != '\0') return std::unexpected(GitError::parse(std::string(incomplete)));
  return output;
}

template <class F>
std::expected<void, GitError> for_each_record(std::string_view records, F&& fn) {
  std::size_t start = 0;
  while (start < records.size()) {
    const std::size_t end = records.find('\0', start);
    const std::string_view record = records.substr(start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    auto step = fn(record);
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) break;  // the function asked to stop
  }
  return {};
}

}  // namespace

std::expected<void, GitError> check_commit(std::string_view commit) {
  const bool hex = std::all_of(commit.begin(), commit.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex || (commit.size() != 40 && commit.size() != 64))
    return std::unexpected(GitError::parse("The commit id is not valid."));
  return {};
}

model::ForgeFileContent file_content(std::string file_path, std::string commit, Bounded read) {
  model::ForgeFileContent content;
  content.path = std::move(file_path);
  content.head_oid = std::move(commit);
  content.truncated = read.truncated;
  content.binary = read.bytes.find('\0') != std::string::npos || (!read.truncated && !valid_utf8(read.bytes));
  if (!content.binary && !content.truncated) content.content = std::move(read.bytes);
  return content;
}

std::expected<model::ForgeFileTree, GitError> parse_tree(std::string_view output, std::string commit, bool truncated) {
  auto records = whole_records(output, truncated, "The Git file tree is incomplete.");
  if (!records) return std::unexpected(std::move(records.error()));
  model::ForgeFileTree tree;
  tree.head_oid = std::move(commit);
  tree.truncated = truncated;
  std::size_t left_out = 0;
  auto walked = for_each_record(*records, [&](std::string_view record) -> std::expected<bool, GitError> {
    const auto invalid = [] { return GitError::parse("The Git file tree is not valid."); };
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return std::unexpected(invalid());
    const std::string_view meta = record.substr(0, tab);
    if (!valid_utf8(meta)) return std::unexpected(invalid());
    const std::size_t first = meta.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : meta.find(' ', first + 1);
    if (second == std::string_view::npos || meta.find(' ', second + 1) != std::string_view::npos)
      return std::unexpected(invalid());
    if (meta.substr(first + 1, second - first - 1) != "blob") return true;  // submodules and the like
    if (tree.paths.size() == max_paths) {
      tree.truncated = true;
      return false;
    }
    const std::string_view path = record.substr(tab + 1);
    if (!valid_utf8(path)) {
      ++left_out;
      return true;
    }
    if (auto valid = check_path(path); !valid) return std::unexpected(std::move(valid.error()));
    tree.paths.emplace_back(path);
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  log_left_out(left_out, "commit tree");
  return tree;
}

std::expected<WorkingPaths, GitError> parse_working_tree(std::string_view output, bool truncated) {
  auto records = whole_records(output, truncated, "The working file list is incomplete.");
  if (!records) return std::unexpected(std::move(records.error()));
  std::set<std::string, std::less<>> paths;
  bool incomplete = truncated;
  std::size_t left_out = 0;
  auto walked = for_each_record(*records, [&](std::string_view path) -> std::expected<bool, GitError> {
    if (!valid_utf8(path)) {
      ++left_out;
      return true;
    }
    // A repository nested in the worktree is listed whole, as its folder with a final "/": not a
    // file to open, and no reason to refuse the rest of the list.
    const bool folder = path.size() > 1 && path.back() == '/';
    if (folder) path.remove_suffix(1);
    if (auto valid = check_path(path); !valid) return std::unexpected(std::move(valid.error()));
    if (folder || strings::has_git_component(path)) return true;
    paths.emplace(path);
    if (paths.size() > max_paths - 1) {
      incomplete = true;
      return false;
    }
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  log_left_out(left_out, "working files");
  return WorkingPaths{std::vector<std::string>(paths.begin(), paths.end()), incomplete};
}

}  // namespace git::source
