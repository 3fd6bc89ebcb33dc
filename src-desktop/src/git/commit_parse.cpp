/*
 * Parses and formats text for the commit commands without running git. It turns numstat output
 * into per-file counts, a git identity line into a name and email, and a typed identity into an
 * author argument. It also hashes HEAD, the branch and the index listing into a fingerprint.
 * Failures come back as GitError values with fixed messages.
 */
#include <fmt/format.h>

#include "base/text.hpp"
#include "git/commit.hpp"
#include "git/numbers.hpp"
#include "git/siphash.hpp"

namespace git::commit {

namespace {

GitError bad_counts() { return GitError::parse("Invalid Git line counts."); }

// Eight bytes, least significant first: 1 becomes 01 00 00 00 00 00 00 00, so the hashed bytes do
// not depend on the platform's byte order.
void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The hashing form of an optional text: a present/absent marker, then the text and its 0xFF end.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  // The marker tells absent from empty: absent is eight zero bytes, while an empty text is marker
  // 1 followed only by the 0xFF end.
  if (!text) {
    append_u64_le(out, 0);
    return;
  }
  append_u64_le(out, 1);
  out += *text;
  out.push_back(static_cast<char>(0xff));
}

}  // namespace

std::expected<std::optional<std::uint64_t>, GitError> read_count(std::string_view column) {
  // git prints "-" in both columns for a file it does not count by lines; this becomes an empty
  // optional, not zero.
  if (column == "-") return std::optional<std::uint64_t>();
  const auto value = numbers::parse_u64(column);
  if (!value) return std::unexpected(bad_counts());
  return std::optional<std::uint64_t>(*value);
}

std::expected<std::vector<model::CommitFileStat>, GitError> parse_numstat(std::string_view output) {
  std::vector<model::CommitFileStat> stats;
  // No output means no changes: an empty list, not an error.
  if (output.empty()) return stats;
  // Checking the final NUL here lets next_field rely on find always meeting a NUL before the end.
  if (output.back() != '\0') return std::unexpected(bad_counts());

  std::size_t pos = 0;
  // The next NUL-terminated field; the output is known to end with NUL.
  auto next_field = [&]() -> std::optional<std::string_view> {
    if (pos >= output.size()) return std::nullopt;
    const std::size_t end = output.find('\0', pos);
    const std::string_view field = output.substr(pos, end - pos);
    // For "1\t2\ta.txt\0" the field is "1\t2\ta.txt" and pos moves past the NUL to the end, which
    // stops the loop.
    pos = end + 1;
    return field;
  };

  while (auto record = next_field()) {
    const std::size_t tab1 = record->find('\t');
    if (tab1 == std::string_view::npos) return std::unexpected(bad_counts());
    const std::size_t tab2 = record->find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return std::unexpected(bad_counts());
    auto additions = read_count(record->substr(0, tab1));
    if (!additions) return std::unexpected(additions.error());
    auto deletions = read_count(record->substr(tab1 + 1, tab2 - tab1 - 1));
    if (!deletions) return std::unexpected(deletions.error());
    // Both columns must be numbers or both "-"; a mix is refused.
    if (additions->has_value() != deletions->has_value()) return std::unexpected(bad_counts());

    std::string_view path = record->substr(tab2 + 1);
    // With -z a rename reads "3\t1\t\0old\0new\0": the text after the second tab is empty, and the
    // two paths are the next fields.
    if (path.empty()) {
      // Rename or copy: the former path and the new path follow as fields of their own.
      const auto from = next_field();
      const auto to = next_field();
      if (!from || !to || from->empty() || to->empty()) return std::unexpected(bad_counts());
      path = *to;
    }
    // The new path is kept, passed through lossy_utf8 as the model's text.
    stats.push_back(model::CommitFileStat{*additions, *deletions, base::lossy_utf8(path)});
  }
  return stats;
}

std::string fingerprint(const std::optional<std::string>& head_oid, const std::optional<std::string>& branch,
                        std::string_view index_listing) {
  std::string message;
  message.reserve(index_listing.size() + 128);
  append_optional(message, head_oid);
  append_optional(message, branch);
  // The listing's length goes before it, so the parts cannot shift into one another and still give
  // the same bytes.
  append_u64_le(message, index_listing.size());
  message += index_listing;
  // Hexadecimal without padding: a smaller hash value gives fewer than sixteen digits.
  return fmt::format("{:x}", siphash::hash13(message));
}

std::expected<model::GitIdentity, GitError> parse_identity(std::string_view output) {
  const std::string decoded = base::lossy_utf8(output);
  const std::string_view text = base::trim(decoded);
  const auto invalid = [] { return GitError::parse("Invalid Git author identity."); };
  // The last "> " ends the email, so the time and zone after it are dropped: "A B <a@b> 123 +0000"
  // leaves "A B <a@b".
  const std::size_t close = text.rfind("> ");
  if (close == std::string_view::npos) return std::unexpected(invalid());
  const std::string_view person = text.substr(0, close);
  const std::size_t open = person.rfind(" <");
  if (open == std::string_view::npos) return std::unexpected(invalid());
  // The name is what comes before the last " <" and the email what comes after it: "A B <a@b"
  // gives "A B" and "a@b".
  return model::GitIdentity{std::string(person.substr(0, open)), std::string(person.substr(open + 2))};
}

std::expected<std::string, GitError> author_argument(const model::GitIdentity& identity) {
  const auto invalid = [] { return GitError::failed("Enter a valid author name and email."); };
  // Texts from the user arrive as JSON strings, so they are UTF-8; anything else is refused.
  if (base::lossy_utf8(identity.name) != identity.name || base::lossy_utf8(identity.email) != identity.email)
    return std::unexpected(invalid());
  // The limits below apply to the trimmed texts.
  const std::string_view name = base::trim(identity.name);
  const std::string_view email = base::trim(identity.email);

  if (name.empty()) return std::unexpected(invalid());
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = base::next_code_point(name, pos);
    // A name of 1 to 200 code points, with no control characters and no angle brackets, which
    // would break git's "Name <email>" form.
    if (++count > 200 || base::is_control(c) || c == '<' || c == '>') return std::unexpected(invalid());
  }

  count = 0;
  std::size_t ats = 0;
  for (std::size_t pos = 0; pos < email.size();) {
    const char32_t c = base::next_code_point(email, pos);
    // An email may have at most 320 code points and no whitespace, control characters or angle
    // brackets.
    if (++count > 320 || base::is_control(c) || base::is_white_space(c) || c == '<' || c == '>')
      return std::unexpected(invalid());
    if (c == '@') ++ats;
  }
  const std::size_t at = email.find('@');
  // Exactly one "@", neither first nor last: "a@b" passes, while "@b", "a@" and "a@b@c" are
  // refused.
  if (ats != 1 || at == 0 || at + 1 == email.size()) return std::unexpected(invalid());

  // For example, name " Ann " and email "a@b" give "Ann <a@b>".
  return fmt::format("{} <{}>", name, email);
}

}  // namespace git::commit
