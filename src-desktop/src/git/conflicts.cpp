#include "git/conflicts.hpp"

#include "git/runner.hpp"
#include "git/strings.hpp"

namespace git::conflicts {

std::expected<model::ConflictPreview, GitError> parse(std::string_view output) {
  const std::vector<std::string> fields = nul_fields(output);
  const auto is_tree_id = [](const std::string& field) { return field.size() >= 40 && strings::is_commit_hash(field); };
  if (fields.empty() || !is_tree_id(fields.front()))
    return std::unexpected(GitError::parse("merge-tree did not start with a tree ID"));
  model::ConflictPreview preview;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].empty()) continue;
    if (preview.files.size() == max_files) {
      preview.truncated = true;
      break;
    }
    preview.files.push_back(fields[i]);
  }
  return preview;
}

boost::asio::awaitable<std::optional<std::string>> first_commit(std::filesystem::path path,
                                                                std::vector<std::string> candidates) {
  for (const std::string& candidate : candidates) {
    auto output =
        co_await read(path, {"rev-parse", "--verify", "--quiet", "--end-of-options", candidate + "^{commit}"});
    if (!output) continue;
    std::string id = trimmed_text(*output);
    if (strings::is_commit_hash(id)) co_return id;
  }
  co_return std::nullopt;
}

}  // namespace git::conflicts
