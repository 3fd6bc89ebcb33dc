/*
 * Compares paths lexically: both are walked with `Components` in step and their component texts
 * are compared byte by byte. The first difference decides, and a path that runs out of components
 * first sorts first.
 */
#include "commands/paths.hpp"

#include <algorithm>
#include <cstddef>

namespace commands {
namespace {

// Walks the components of a path: "/" for the root, then every name between separators, skipping
// empty ones and "." after the first component.
class Components {
 public:
  explicit Components(std::string_view path) noexcept : path_(path) {}

  bool next(std::string_view& out) noexcept {
    // A leading "/" yields the root once; any further leading slashes are skipped by the loop
    // below.
    if (first_ && !path_.empty() && path_[0] == '/') {
      first_ = false;
      pos_ = 1;
      out = "/";
      return true;
    }
    while (true) {
      while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
      if (pos_ >= path_.size()) return false;
      const std::size_t end = std::min(path_.find('/', pos_), path_.size());
      const std::string_view component = path_.substr(pos_, end - pos_);
      pos_ = end;
      const bool was_first = first_;
      first_ = false;
      // A leading "." is kept, so "./a" and "a" compare unequal, while "a/./b" equals "a/b".
      if (component == "." && !was_first) continue;
      out = component;
      return true;
    }
  }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool first_ = true;
};

}  // namespace

int compare_paths(std::string_view a, std::string_view b) noexcept {
  Components left(a);
  Components right(b);
  while (true) {
    std::string_view x;
    std::string_view y;
    const bool has_x = left.next(x);
    const bool has_y = right.next(y);
    // Example: "/a" against "/a/b": both give "/" and "a", then only the right has "b", so the
    // answer is -1.
    if (!has_x || !has_y) return has_x == has_y ? 0 : (has_x ? 1 : -1);
    if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
}

std::string_view last_component(std::string_view path) noexcept {
  Components all(path);
  std::string_view last;
  std::string_view component;
  while (all.next(component)) last = component;
  return last;
}

}  // namespace commands
