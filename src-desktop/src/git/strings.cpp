/*
 * Two checks of git text: whether a string looks like a commit id, and whether a slash-separated
 * path has a ".git" piece.
 */
#include "git/strings.hpp"

#include <cstddef>

#include "base/text.hpp"

namespace git::strings {

bool is_commit_hash(std::string_view text) {
  // Both bounds are inclusive, and both letter cases pass, so "ABCD" and "abcd" are each accepted.
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool has_git_component(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Empty pieces, as from "a//b" or a leading slash, are compared too and never match.
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (base::equals_ascii_nocase(piece, ".git")) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace git::strings
