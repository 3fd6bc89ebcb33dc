#include "git/authors.hpp"

#include <fmt/format.h>

namespace git::authors {

std::expected<std::vector<std::pair<std::string, std::string>>, GitError> parse(std::string_view output) {
  std::vector<std::string> fields = nul_fields(output);
  if (fields.size() % 2 != 0)
    return std::unexpected(
        GitError::parse(fmt::format("expected commit and email pairs, got {} fields", fields.size())));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(fields.size() / 2);
  for (std::size_t i = 0; i < fields.size(); i += 2) pairs.emplace_back(std::move(fields[i]), std::move(fields[i + 1]));
  return pairs;
}

}  // namespace git::authors
