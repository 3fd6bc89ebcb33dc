#include "git/args.hpp"

#include <fmt/format.h>

#include "git/unicode.hpp"

namespace git {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The rules shared by the worktree-path checks: pieces between "/" with empty and inner "." pieces
// passed over, a leading "." piece and any ".." piece refused.
bool is_worktree_relative(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/') return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(pos, slash - pos);
    if (piece == "..") return false;
    if (piece == "." && first) return false;
    if (!piece.empty()) first = false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

namespace args {

std::expected<void, GitError> check_name(std::string_view name) {
  const std::string text = lossy_utf8(name);
  bool ok = !name.empty() && name.front() != '-' && name != "HEAD" && text == name;
  for (std::size_t pos = 0; ok && pos < text.size();) {
    const char32_t c = unicode::next(text, pos);
    if (unicode::is_white_space(c) || unicode::is_control(c)) ok = false;
  }
  if (ok) return {};
  return std::unexpected(GitError::failed(fmt::format("{} is not a valid name.", quoted(name))));
}

std::expected<void, GitError> check_oid(std::string_view oid) {
  bool ok = oid.size() >= 4 && oid.size() <= 64;
  for (char c : oid) ok = ok && is_hex(c);
  if (ok) return {};
  return std::unexpected(GitError::parse(fmt::format("not a commit hash: {}", quoted(oid))));
}

}  // namespace args

namespace diff {

std::expected<void, GitError> check_path(std::string_view path) {
  if (is_worktree_relative(path)) return {};
  return std::unexpected(GitError::failed(fmt::format("{} is not a path in the repository.", quoted(path))));
}

}  // namespace diff

namespace commit {

std::expected<void, GitError> check_path(std::string_view path) {
  if (is_worktree_relative(path)) return {};
  return std::unexpected(GitError::failed("Select a file in this repository."));
}

}  // namespace commit

namespace source {

std::expected<void, GitError> check_path(std::string_view path) {
  bool ok = !path.empty() && path.front() != '/' && path.find('\0') == std::string_view::npos;
  for (std::size_t pos = 0; ok && pos <= path.size();) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(pos, slash - pos);
    if (piece.empty() || piece == "." || piece == "..") ok = false;
    pos = slash + 1;
  }
  if (ok) return {};
  return std::unexpected(GitError::parse("The file path is not valid."));
}

}  // namespace source

namespace ignore {

std::set<std::string> ignored(std::string_view output) {
  auto fields = nul_fields(output);
  return {std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end())};
}

}  // namespace ignore

}  // namespace git
