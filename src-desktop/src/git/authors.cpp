/*
 * Finds the newest commit of each author e-mail on a remote's tracking branches. scan lower-cases
 * the wanted e-mails, then repeats a log read built by pass_arguments, whose author filters name
 * only the e-mails still missing. parse splits each NUL-separated output into (commit, e-mail)
 * pairs. Because log lists newest first, the first pair seen for an e-mail is the one kept, and
 * found e-mails drop out of the next pass's filters.
 */
#include "git/authors.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace git::authors {

namespace {

// -F and -i make each --author a fixed, case-insensitive string. Wrapping the e-mail in <> matches
// it against the whole address in the author line. Several --author options match a commit by any
// one of them, and the final -- ends the revision arguments.
Args pass_arguments(std::string_view remote, const std::set<std::string>& remaining, std::size_t limit) {
  Args args{"log", fmt::format("--remotes={}", remote), "--no-show-signature", "-z", "-F", "-i",
            std::string(format), "-n", std::to_string(limit)};
  for (const std::string& email : remaining) args.push_back(fmt::format("--author=<{}>", email));
  args.push_back("--");
  return args;
}

}  // namespace

std::expected<std::vector<std::pair<std::string, std::string>>, GitError> parse(std::string_view output) {
  std::vector<std::string> fields = nul_fields(output);
  // An odd count means a broken record, e.g. 5 fields from two whole pairs plus a stray commit id.
  if (fields.size() % 2 != 0)
    return std::unexpected(
        GitError::parse(fmt::format("expected commit and email pairs, got {} fields", fields.size())));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(fields.size() / 2);
  for (std::size_t i = 0; i < fields.size(); i += 2) pairs.emplace_back(std::move(fields[i]), std::move(fields[i + 1]));
  return pairs;
}

Task<std::map<std::string, std::string>> scan(std::filesystem::path repository, std::string remote,
                                              std::vector<std::string> emails, std::size_t limit) {
  std::set<std::string> remaining;
  for (const std::string& email : emails) remaining.insert(base::lower_ascii(email));
  std::map<std::string, std::string> found;
  for (std::size_t pass = 0; pass < scan_passes && !remaining.empty(); ++pass) {
    auto reading = read(repository, pass_arguments(remote, remaining, limit));
    auto output = co_await std::move(reading);
    if (!output) co_return std::unexpected(std::move(output.error()));
    auto pairs = parse(*output);
    if (!pairs) co_return std::unexpected(std::move(pairs.error()));
    for (auto& [commit, email] : *pairs) {
      std::string key = base::lower_ascii(email);
      // Only the first, newest commit per e-mail is kept; an e-mail that was not asked for, or was
      // already found this pass, is passed over.
      if (!remaining.contains(key) || found.contains(key)) continue;
      found.emplace(std::move(key), std::move(commit));
    }
    for (const auto& [email, commit] : found) remaining.erase(email);
    // A pass that lists fewer than limit commits has read all matching history, e.g. 60 pairs with
    // limit 100, so another pass could find nothing new.
    if (pairs->size() < limit) break;
  }
  co_return found;
}

}  // namespace git::authors
