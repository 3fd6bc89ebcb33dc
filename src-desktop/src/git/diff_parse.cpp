/*
 * Builds unified-diff patches for single files, checks file contents before they are shown as
 * text, and parses NUL-separated git output into paths and attribute pairs. from_patch and the
 * added_*_patch builders return a FileDiff with patch text and a binary flag. pair applies the
 * size and NUL rules to both sides of a comparison. untracked_listing_paths and line_candidates
 * choose which untracked files get their lines counted.
 */
#include <fmt/format.h>

#include "base/text.hpp"
#include "git/args.hpp"
#include "git/diff.hpp"
#include "git/strings.hpp"

namespace git::diff {

model::FileDiff from_patch(std::string_view patch) {
  model::FileDiff diff;
  diff.patch = base::lossy_utf8(patch);
  const std::string_view text = diff.patch;
  std::size_t start = 0;
  // Scans line by line and stops at the first line of the form "Binary files ... differ". A
  // trailing CR is stripped first so CRLF patches still match.
  while (start <= text.size() && !diff.binary) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    diff.binary = line.size() >= 13 && line.starts_with("Binary files ") && line.ends_with(" differ");
    if (end == text.size()) break;
    start = end + 1;
  }
  return diff;
}

model::FileDiff added_binary_patch(std::string_view path) {
  return {fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\nBinary files /dev/null and b/{0} differ\n", path),
          true};
}

model::FileDiff added_file_patch(std::string_view path, std::string_view bytes) {
  // A NUL byte anywhere in the content, not just near the start, yields the header-only binary
  // patch.
  if (bytes.find('\0') != std::string_view::npos) return added_binary_patch(path);
  model::FileDiff diff;
  const std::string text = base::lossy_utf8(bytes);
  std::string& out = diff.patch;
  out = fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n", path);
  if (text.empty()) return diff;

  std::size_t lines = 0;
  std::string body;
  body.reserve(text.size() + text.size() / 16 + 16);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_feed = end != std::string::npos;
    if (!has_feed) end = text.size();
    body += '+';
    body.append(text, start, end - start);
    body += '\n';
    ++lines;
    start = has_feed ? end + 1 : end;
  }
  // Each source line becomes one added line. For example "a\nb" gives "@@ -0,0 +1,2 @@", "+a" and
  // "+b", then the no-newline marker because the text does not end in '\n'. An empty file has
  // already returned with no hunk.
  out += fmt::format("@@ -0,0 +1,{} @@\n", lines);
  out += body;
  if (text.back() != '\n') out += "\\ No newline at end of file\n";
  return diff;
}

model::FileContents pair(const std::optional<std::string>& old_side, const std::optional<std::string>& new_side) {
  model::FileContents contents;
  // The size check runs before the NUL check, so a side over side_limit reports truncated, never
  // binary. Neither case fills any text.
  const auto too_large = [](const std::optional<std::string>& side) { return side && side->size() > side_limit; };
  const auto has_nul = [](const std::optional<std::string>& side) {
    return side && side->find('\0') != std::string::npos;
  };
  if (too_large(old_side) || too_large(new_side)) {
    contents.truncated = true;
    return contents;
  }
  if (has_nul(old_side) || has_nul(new_side)) {
    contents.binary = true;
    return contents;
  }
  if (old_side) contents.old_text = base::lossy_utf8(*old_side);
  if (new_side) contents.new_text = base::lossy_utf8(*new_side);
  return contents;
}

std::vector<std::pair<std::string, std::string>> parse_diff_attributes(std::string_view output) {
  std::vector<std::string> fields = nul_fields(output);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Fields come in triples of path, attribute and value. The attribute name is dropped and an
  // incomplete trailing triple is ignored.
  for (std::size_t i = 0; i + 3 <= fields.size(); i += 3)
    pairs.emplace_back(std::move(fields[i]), std::move(fields[i + 2]));
  return pairs;
}

std::vector<std::string> untracked_listing_paths(std::string_view listing) {
  std::vector<std::string> paths;
  const std::size_t last = listing.rfind('\0');
  if (last == std::string_view::npos) return paths;
  // Cutting after the last NUL drops a record cut short by the listing's size bound. Output with
  // no NUL at all yields no paths.
  listing = listing.substr(0, last + 1);
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = listing.find('\0', start);
    const std::string_view record = listing.substr(start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    std::string path = base::lossy_utf8(record);
    if (!check_path(path) || strings::has_git_component(path)) continue;
    paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<LineCandidate> line_candidates(const std::vector<std::string>& paths, const BinaryOverrides& overrides) {
  std::vector<LineCandidate> candidates;
  candidates.reserve(paths.size());
  for (const auto& path : paths) {
    const auto it = overrides.find(path);
    if (it != overrides.end() && it->second) continue;  // binary: never opened
    // An override of false means the attributes force text, so the NUL probe is skipped later. A
    // path with no override is probed.
    candidates.push_back(LineCandidate{path, it != overrides.end() && !it->second});
  }
  return candidates;
}

}  // namespace git::diff
