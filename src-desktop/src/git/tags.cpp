/*
 * Checks the tag name and the target id, then runs a single "git tag" through write_repo. The tag
 * is annotated when the trimmed message has text and lightweight otherwise.
 */
#include "git/tags.hpp"

#include <utility>

#include "base/text.hpp"
#include "git/args.hpp"

namespace git::tags {

Task<std::string> create_tag(std::filesystem::path path, std::string name, std::string oid,
                             std::optional<std::string> message) {
  if (auto valid = args::check_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = args::check_oid(oid); !valid) co_return std::unexpected(std::move(valid.error()));
  // A message of only white space, such as "  \n", trims to nothing and so yields a lightweight
  // tag.
  const std::string annotation(base::trim(message.value_or("")));
  Args command = annotation.empty() ? Args{"tag", std::move(name), std::move(oid)}
                                    : Args{"tag", "-a", "-m", annotation, std::move(name), std::move(oid)};
  co_return co_await write_repo(std::move(path), std::move(command));
}

}  // namespace git::tags
