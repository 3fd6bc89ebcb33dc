/*
 * Predicts which paths would conflict when a request's head is merged into its base. predict
 * checks the names, then uses first_commit to resolve each side by trying candidates in order. It
 * runs merge-tree on the two commit ids and hands the NUL-separated output to parse. parse checks
 * the leading tree id and collects at most max_files paths.
 */
#include "git/conflicts.hpp"

#include <cerrno>
#include <utility>

#include "git/args.hpp"
#include "git/runner.hpp"
#include "git/strings.hpp"
#include "os/process.hpp"

namespace git::conflicts {

std::expected<model::ConflictPreview, GitError> parse(std::string_view output) {
  const std::vector<std::string> fields = nul_fields(output);
  // The first field must be at least 40 characters long and pass the commit-hash check, so an
  // abbreviated id is refused.
  const auto is_tree_id = [](const std::string& field) { return field.size() >= 40 && strings::is_commit_hash(field); };
  if (fields.empty() || !is_tree_id(fields.front()))
    return std::unexpected(GitError::parse("merge-tree did not start with a tree ID"));
  model::ConflictPreview preview;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    // Empty fields are skipped, not listed as paths.
    if (fields[i].empty()) continue;
    // truncated is set only when a further path is met after max_files are taken; exactly 200
    // paths leave it false.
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
    // A failed lookup only moves on to the next candidate, so no error ever leaves first_commit.
    if (!output) continue;
    std::string id = trimmed_text(*output);
    if (strings::is_commit_hash(id)) co_return id;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<std::optional<model::ConflictPreview>, GitError>> predict(
    std::filesystem::path path, std::string remote, std::string head_branch, std::optional<std::string> head_oid,
    std::string base_branch) {
  using Answer = std::expected<std::optional<model::ConflictPreview>, GitError>;
  for (const std::string* name : {&remote, &head_branch, &base_branch})
    if (auto valid = args::check_name(*name); !valid) co_return std::unexpected(std::move(valid.error()));
  if (head_oid)
    if (auto valid = args::check_oid(*head_oid); !valid) co_return std::unexpected(std::move(valid.error()));

  std::vector<std::string> heads;
  // A given head id is tried before the remote and local branches of that name.
  if (head_oid) heads.push_back(*head_oid);
  heads.push_back("refs/remotes/" + remote + "/" + head_branch);
  heads.push_back("refs/heads/" + head_branch);
  std::vector<std::string> bases{"refs/remotes/" + remote + "/" + base_branch, "refs/heads/" + base_branch};
  const std::optional<std::string> head = co_await first_commit(path, std::move(heads));
  // When either side names no commit, the answer is empty, not an error.
  if (!head) co_return Answer{};
  const std::optional<std::string> base = co_await first_commit(path, std::move(bases));
  if (!base) co_return Answer{};

  os::Command command =
      read_command(path, {"merge-tree", "--write-tree", "--name-only", "-z", "--no-messages", *head, *base});
  auto done = co_await os::run(std::move(command));
  // A start failure with code 0 becomes ENOENT, so the Io error carries a nonzero errno.
  if (!done) co_return std::unexpected(GitError::io_errno(done.error().code != 0 ? done.error().code : ENOENT));
  const std::optional<int> code = done->status.code();
  // Status 0 (clean) and 1 (conflicts) both go on to parsing; an absent code matches neither and
  // is Failed.
  if (code != 0 && code != 1)
    co_return std::unexpected(GitError::failed("Git could not predict the conflicts of this request."));
  auto preview = parse(done->out);
  if (!preview) co_return std::unexpected(std::move(preview.error()));
  co_return std::move(*preview);
}

}  // namespace git::conflicts
