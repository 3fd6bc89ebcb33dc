#include "git/args.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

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

// Git's rules for a reference name of one or more "/"-separated pieces, and what git would read as
// something other than that name wherever a branch is taken: "@" alone is HEAD, and "@{" starts a
// reflog, upstream or previous-branch suffix ("@{-1}" is the branch checked out before). A name
// refused here could never name a branch anyway, so nothing that exists is shut out.
bool is_ref_name(std::string_view name) {
  if (name == "@" || name.find("@{") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view piece = name.substr(pos, slash - pos);
    if (piece.empty() || piece.front() == '.' || piece.ends_with(".lock")) return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

namespace args {

std::expected<void, GitError> check_name(std::string_view name) {
  const std::string text = base::lossy_utf8(name);
  bool ok = !name.empty() && name.front() != '-' && name != "HEAD" && text == name && is_ref_name(name);
  for (std::size_t pos = 0; ok && pos < text.size();) {
    const char32_t c = base::next_code_point(text, pos);
    if (base::is_white_space(c) || base::is_control(c)) ok = false;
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
