#include "git/worktree_list.hpp"

#include <algorithm>

namespace git::worktree {

namespace {

// Git's placeholder id of a worktree whose branch has no commit yet ("0" repeated): no commit.
bool is_placeholder(std::string_view oid) {
  return !oid.empty() && std::all_of(oid.begin(), oid.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::expected<std::vector<model::Worktree>, GitError> parse(std::string_view output) {
  std::vector<model::Worktree> worktrees;
  std::optional<model::Worktree> current;
  for (const std::string& field : nul_fields(output)) {
    if (field.empty()) continue;
    const std::size_t space = field.find(' ');
    const std::string_view key = std::string_view(field).substr(0, space);
    std::optional<std::string> value;
    if (space != std::string::npos) value = field.substr(space + 1);

    if (key == "worktree") {
      if (current) worktrees.push_back(std::move(*current));
      current.emplace();
      current->path = value.value_or(std::string());
      current->is_main = worktrees.empty();
      continue;
    }
    if (!current)
      return std::unexpected(GitError::parse("worktree attribute " + git::quoted(key) + " before any worktree"));
    if (key == "HEAD") {
      if (value && !is_placeholder(*value)) current->oid = std::move(*value);
    } else if (key == "branch") {
      if (value && value->starts_with("refs/heads/")) value->erase(0, 11);
      current->branch = std::move(value);
    } else if (key == "locked") {
      current->locked = true;
    } else if (key == "prunable") {
      current->prunable = true;
    }
  }
  if (current) worktrees.push_back(std::move(*current));
  return worktrees;
}

Task<std::vector<model::Worktree>> list(std::filesystem::path path) {
  auto output = co_await read(std::move(path), {"worktree", "list", "--porcelain", "-z"});
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse(*output);
}

}  // namespace git::worktree
