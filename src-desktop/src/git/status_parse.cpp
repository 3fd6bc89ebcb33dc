// The parsers of git's porcelain v2 status; pure functions of its output.

#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"
#include "git/status.hpp"

namespace git::status {

using model::ChangeKind;

namespace {

// Maps one XY letter to a change kind. "." and any unlisted letter give no kind, so that side
// reads as unchanged.
std::optional<ChangeKind> letter_kind(char c) {
  switch (c) {
    case 'A':
      return ChangeKind::added;
    case 'M':
      return ChangeKind::modified;
    case 'D':
      return ChangeKind::deleted;
    case 'R':
      return ChangeKind::renamed;
    case 'C':
      return ChangeKind::copied;
    case 'T':
      return ChangeKind::type_changed;
    case 'U':
      return ChangeKind::unmerged;
    default:
      return std::nullopt;
  }
}

// Any text that is not a whole in-range number, such as "12x", an empty string or a value beyond
// 32 bits, reads as 0 instead of failing the status.
std::uint32_t count_or_zero(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// Splits off `skip` space-separated pieces; the rest (spaces included) is the path.
struct Pieces {
  std::string_view xy;
  std::string_view sub;  // "N..." or "S<c><m><u>" (ordinary, rename and unmerged records)
  std::string_view path;
};
// An ordinary record "XY sub mH mI mW hH hI path" needs a skip of 7, a rename 8 (the score
// follows) and an unmerged record 9. The path is split off after `skip` spaces only, so spaces
// inside it survive. Fewer spaces than that give nullopt.
std::optional<Pieces> split_record(std::string_view rest, std::size_t skip) {
  Pieces out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < skip; ++i) {
    const std::size_t space = rest.find(' ', pos);
    if (space == std::string_view::npos) return std::nullopt;
    if (i == 0) out.xy = rest.substr(pos, space - pos);
    if (i == 1) out.sub = rest.substr(pos, space - pos);
    pos = space + 1;
  }
  out.path = rest.substr(pos);
  return out;
}

// Keys it does not know are ignored. `saw_ab` records that the counts header appeared, which
// parse_fields needs to detect a gone upstream.
void read_header(std::string_view header, model::HeadState& head, bool& saw_ab) {
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return;  // a header without a value says nothing
  const std::string_view key = header.substr(0, space);
  const std::string_view value = header.substr(space + 1);
  if (key == "branch.oid") {
    head.oid = value == "(initial)" ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "branch.head") {
    // Git's placeholders where no branch can be named: a detached HEAD, a HEAD naming a ref that is
    // not a valid name ("(unknown)"), and one naming a ref outside refs/heads ("(null)").
    const bool no_branch = value == "(detached)" || value == "(unknown)" || value == "(null)";
    head.branch = no_branch ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "branch.upstream") {
    head.upstream = std::string(value);
  } else if (key == "branch.ab") {
    saw_ab = true;
    std::size_t pos = 0;
    // For "+3 -1" this sets ahead to 3 and behind to 1. The condition allows pos to equal the
    // size, so the last piece, which ends at the value's end, is still read.
    while (pos <= value.size()) {
      std::size_t end = value.find(' ', pos);
      if (end == std::string_view::npos) end = value.size();
      const std::string_view piece = value.substr(pos, end - pos);
      if (!piece.empty() && piece.front() == '+') head.ahead = count_or_zero(piece.substr(1));
      if (!piece.empty() && piece.front() == '-') head.behind = count_or_zero(piece.substr(1));
      pos = end + 1;
    }
  }
}

}  // namespace

// "M." gives (modified, none), "A" alone gives (added, none) and "" gives two absent kinds.
std::pair<std::optional<ChangeKind>, std::optional<ChangeKind>> split_xy(std::string_view xy) {
  return {xy.size() > 0 ? letter_kind(xy[0]) : std::nullopt, xy.size() > 1 ? letter_kind(xy[1]) : std::nullopt};
}

namespace {

// The NUL-separated fields of an output as bytes, without the empty piece after a final NUL.
std::vector<std::string> raw_fields(std::string_view bytes) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // "a\0b\0" gives "a" and "b"; "a\0\0b" keeps an empty field between them, which parse_fields
  // rejects as a record without a space.
  while (start < bytes.size()) {
    std::size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) nul = bytes.size();
    fields.emplace_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  return fields;
}

// What the submodule field ("N..." or "S<c><m><u>") of one entry says.
struct Gitlink {
  bool submodule = false;
  bool new_commit = false;  // the submodule's checkout is at a commit the index does not record
};
// "N..." is not a submodule; "S..." is one, and "SC" means its checked-out commit changed.
Gitlink gitlink(std::string_view sub) { return {sub.starts_with('S'), sub.starts_with("SC")}; }

struct Parsed {
  model::WorkingCopyStatus status;
  std::vector<Gitlink> gitlinks;  // by entry
};

// Only the leading "# " fields are read as headers. Each later field is one record, except a
// rename, which also consumes the next field.
std::expected<Parsed, GitError> parse_fields(const std::vector<std::string>& fields) {
  Parsed parsed;
  model::WorkingCopyStatus& status = parsed.status;
  bool saw_ab = false;
  std::size_t i = 0;
  for (; i < fields.size() && fields[i].size() >= 2 && fields[i].starts_with("# "); ++i)
    read_header(std::string_view(fields[i]).substr(2), status.head, saw_ab);

  for (; i < fields.size(); ++i) {
    const std::string& record = fields[i];
    const std::size_t space = record.find(' ');
    if (space == std::string::npos)
      return std::unexpected(GitError::parse(fmt::format("unexpected status record {}", quoted(record))));
    const std::string_view type = std::string_view(record).substr(0, space);
    const std::string_view rest = std::string_view(record).substr(space + 1);
    model::StatusEntry entry;
    Gitlink link;
    // Untracked and ignored records are "? path" and "! path". The whole rest is the path, and
    // only the unstaged side is set.
    if (type == "?") {
      entry.path = rest;
      entry.unstaged = ChangeKind::untracked;
    } else if (type == "!") {
      entry.path = rest;
      entry.unstaged = ChangeKind::ignored;
    } else if (type == "1") {
      auto pieces = split_record(rest, 7);
      if (!pieces) return std::unexpected(GitError::parse(fmt::format("short ordinary record {}", quoted(rest))));
      std::tie(entry.staged, entry.unstaged) = split_xy(pieces->xy);
      entry.path = pieces->path;
      link = gitlink(pieces->sub);
    } else if (type == "2") {
      // This runs before the split so that reading the original path below stays in range.
      if (i + 1 >= fields.size())
        return std::unexpected(GitError::parse("a rename record without its original path"));
      auto pieces = split_record(rest, 8);
      if (!pieces) return std::unexpected(GitError::parse(fmt::format("short rename record {}", quoted(rest))));
      std::tie(entry.staged, entry.unstaged) = split_xy(pieces->xy);
      entry.path = pieces->path;
      // With -z git writes a rename's original path as the next field. Advancing i here keeps the
      // loop from parsing it as a record.
      entry.original_path = fields[++i];
      link = gitlink(pieces->sub);
    } else if (type == "u") {
      auto pieces = split_record(rest, 9);
      if (!pieces) return std::unexpected(GitError::parse(fmt::format("short unmerged record {}", quoted(rest))));
      entry.path = pieces->path;
      // An unmerged entry is marked unmerged on both sides, whatever its XY letters are.
      entry.staged = ChangeKind::unmerged;
      entry.unstaged = ChangeKind::unmerged;
      link = gitlink(pieces->sub);
    } else {
      return std::unexpected(GitError::parse(fmt::format("unknown status record type {}", quoted(type))));
    }
    status.entries.push_back(std::move(entry));
    // Entries and gitlinks grow together in every branch, so index i matches in both vectors;
    // untracked and ignored entries get a default gitlink.
    parsed.gitlinks.push_back(link);
  }
  // Git leaves out the counts when the upstream branch no longer exists.
  status.head.upstream_gone = status.head.upstream.has_value() && !saw_ab;
  return parsed;
}

}  // namespace

std::expected<model::WorkingCopyStatus, GitError> parse(std::string_view output) {
  auto parsed = parse_fields(nul_fields(output));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->status);
}

std::expected<Listing, GitError> parse_listing(std::string_view output) {
  // This shares parse_fields with parse, so the record rules and errors are identical; only the
  // field splitter differs, and raw_fields leaves paths as git's bytes.
  auto parsed = parse_fields(raw_fields(output));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Listing listing;
  listing.head_oid = std::move(parsed->status.head.oid);
  listing.entries.reserve(parsed->status.entries.size());
  for (std::size_t i = 0; i < parsed->status.entries.size(); ++i) {
    model::StatusEntry& entry = parsed->status.entries[i];
    // Paths are moved out of the parsed status, which is not used after this loop.
    listing.entries.push_back(Listed{std::move(entry.path), std::move(entry.original_path), entry.staged,
                                     entry.unstaged, parsed->gitlinks[i].submodule,
                                     parsed->gitlinks[i].new_commit});
  }
  return listing;
}

std::string shown(std::string_view raw) { return base::lossy_utf8(raw); }

ShownIndex shown_index(const Listing& listing) {
  ShownIndex index;
  for (const Listed& entry : listing.entries) {
    // Once a shown text is set to null it stays null. A third entry with that text finds the key
    // taken, and try_emplace leaves the slot alone.
    auto [at, fresh] = index.try_emplace(shown(entry.path), &entry);
    if (!fresh) at->second = nullptr;
  }
  return index;
}

const Listed* find(const ShownIndex& index, std::string_view text) {
  const auto at = index.find(text);
  // The answer is null both for a text no entry shows and for one shared by several entries.
  return at == index.end() ? nullptr : at->second;
}

std::expected<std::uint32_t, GitError> count_changes(std::string_view output) {
  const std::vector<std::string> fields = nul_fields(output);
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& record = fields[i];
    // Only the first byte decides. An empty field gets a NUL type and so fails below. Headers are
    // skipped wherever they appear, and the record contents are not checked.
    const char type = record.empty() ? '\0' : record.front();
    switch (type) {
      case '1':
      case '?':
      case 'u':
        ++count;
        break;
      case '2':
        ++count;
        ++i;  // its original path
        break;
      case '#':
      case '!':
        break;
      default:
        return std::unexpected(GitError::parse(fmt::format("unexpected status record {}", quoted(record))));
    }
  }
  return count;
}

}  // namespace git::status
