/*
 * Turns GitLab's discussions answer into the conversation section of a merge request's detail, and
 * also reads repository tree pages and the answer to a batched commit-author query.
 * parse_conversation walks each discussion: a standalone note becomes either a review event (a
 * system note recording an approval change) or a comment, while a threaded discussion becomes one
 * thread placed in the diff by its first note. Every record made from a note takes its id, author,
 * date and anchor address through fill_from_note. authors_query and parse_commit_authors pair up
 * by index: lookup i is read back from alias "c" followed by i, so both must see the same lookups
 * in the same order.
 */
#include "forge/gitlab_threads.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "forge/commit_author.hpp"
#include "forge/transport.hpp"
#include "model/pull_request.hpp"

namespace forge::gitlab {

namespace lenient = base::lenient;

namespace {

using boost::json::value;
using lenient::member;

// A picture address GitLab gives for a user: only https addresses are kept.
std::optional<std::string> avatar_of(const value* url) { return link(url, forge_links); }

// Each field stays unset when the note's author lacks it or it does not read as that kind of
// value.
struct NoteAuthor {
  std::optional<std::string> login;
  std::optional<std::string> avatar_url;
  std::optional<bool> is_bot;
};

NoteAuthor note_author(const value& note) {
  const value* author = member(note, "author");
  return {lenient::non_empty_text(member(author, "username")), avatar_of(member(author, "avatar_url")),
          lenient::boolean(member(author, "bot"))};
}

// For example, web_url ".../merge_requests/3" and id 42 give ".../merge_requests/3#note_42".
std::string note_url(std::string_view web_url, std::uint64_t id) { return fmt::format("{}#note_{}", web_url, id); }

// The review state an approval event in a system note records.
std::optional<model::ReviewState> approval_event(std::string_view body) {
  // Trimmed so surrounding whitespace does not stop a match; the phrases are compared exactly, and
  // any other body is no event, so parse_conversation keeps that note as a comment.
  const std::string_view text = base::trim(body);
  if (text == "approved this merge request") return model::ReviewState::approved;
  if (text == "unapproved this merge request") return model::ReviewState::dismissed;
  if (text == "requested changes") return model::ReviewState::changes_requested;
  return std::nullopt;
}

// What every record made of a note takes from it: its id, author, date and address.
template <class Record>
void fill_from_note(Record& record, const value& note, std::uint64_t id, std::string_view web_url) {
  NoteAuthor author = note_author(note);
  record.id = std::to_string(id);
  record.author = std::move(author.login);
  record.author_avatar_url = std::move(author.avatar_url);
  record.author_is_bot = author.is_bot;
  record.created_at = lenient::text_or_empty(lenient::member(note, "created_at"));
  record.url = note_url(web_url, id);
}

std::optional<model::PullRequestReview> parse_event(const value& note, std::string_view web_url) {
  // Only system notes count, so a user who types one of the approval phrases still yields a
  // comment.
  if (!lenient::is_true(member(note, "system"))) return std::nullopt;
  const auto* body = lenient::text_of(note, "body");
  if (body == nullptr) return std::nullopt;
  const auto state = approval_event(*body);
  const auto id = lenient::count(member(note, "id"));
  // A note without a numeric id is dropped here, and parse_note drops it too, so it appears
  // nowhere.
  if (!state || !id) return std::nullopt;
  model::PullRequestReview review;
  fill_from_note(review, note, *id, web_url);
  review.state = *state;
  return review;
}

// Where a thread sits in the diff, from its first note's position.
void place_thread(model::PullRequestThread& thread, const value& first, std::optional<std::string_view> head_oid) {
  const value* position = member(first, "position");
  if (position == nullptr || !position->is_object()) return;
  // old_path is tried only when new_path is absent.
  const value* path = member(position, "new_path");
  if (path == nullptr) path = member(position, "old_path");
  if (const auto* text = lenient::as_text(path)) thread.path = std::string(*text);
  // A new-side line wins and sits on the right; otherwise an old-side line sits on the left; with
  // neither, line and side stay unset.
  if (const auto line = lenient::count(member(position, "new_line"))) {
    thread.line = lenient::clamp32(*line);
    thread.side = model::DiffSide::right;
  } else if (const auto old_line = lenient::count(member(position, "old_line"))) {
    thread.line = lenient::clamp32(*old_line);
    thread.side = model::DiffSide::left;
  }
  const auto* made_at = lenient::text_of(*position, "head_sha");
  // Outdated only when both commits are known and differ: no "head_sha" on the position, or no
  // head_oid, leaves the thread current.
  thread.outdated = made_at != nullptr && head_oid.has_value() && *made_at != *head_oid;
}

std::optional<model::PullRequestThread> parse_thread(const value& discussion, const boost::json::array& notes,
                                                     std::optional<std::string_view> head_oid,
                                                     std::string_view web_url) {
  const auto* id = lenient::text_of(discussion, "id");
  // A discussion without an id or without notes gives no thread.
  if (id == nullptr || notes.empty()) return std::nullopt;
  const value& first = notes.front();
  model::PullRequestThread thread;
  thread.id = std::string(*id);
  place_thread(thread, first, head_oid);
  // resolved is set only when the first note is resolvable; otherwise it keeps its default.
  if (lenient::is_true(member(first, "resolvable"))) thread.resolved = lenient::is_true(member(first, "resolved"));
  for (const value& note : notes) {
    // Notes without an id are skipped, so a thread may be kept with fewer comments than notes,
    // even none.
    if (auto comment = parse_note(note, web_url)) thread.comments.push_back(std::move(*comment));
  }
  return thread;
}

}  // namespace

// Shared by standalone notes and thread notes; the system flag is kept so system notes that are
// not approval events still read as such.
std::optional<model::PullRequestComment> parse_note(const value& note, std::string_view web_url) {
  const auto id = lenient::count(member(note, "id"));
  if (!id) return std::nullopt;
  model::PullRequestComment comment;
  fill_from_note(comment, note, *id, web_url);
  comment.body = lenient::text_or_empty(lenient::member(note, "body"));
  comment.system = lenient::is_true(member(note, "system"));
  return comment;
}

model::PullRequestConversation parse_conversation(std::span<const value> discussions,
                                                  std::optional<std::string_view> head_oid,
                                                  std::string_view web_url, bool complete) {
  model::PullRequestConversation conversation;
  for (const value& discussion : discussions) {
    const value* notes_value = member(discussion, "notes");
    // A discussion whose "notes" is missing or not an array is skipped without a trace.
    const auto* notes = notes_value != nullptr ? notes_value->if_array() : nullptr;
    if (notes == nullptr) continue;
    // A standalone note is tried as a review event first, then as a comment.
    if (lenient::is_true(member(discussion, "individual_note"))) {
      for (const value& note : *notes) {
        if (auto review = parse_event(note, web_url)) {
          conversation.reviews.push_back(std::move(*review));
        } else if (auto comment = parse_note(note, web_url)) {
          conversation.comments.push_back(std::move(*comment));
        }
      }
    } else if (auto thread = parse_thread(discussion, *notes, head_oid, web_url)) {
      conversation.threads.push_back(std::move(*thread));
    }
  }
  // incomplete mirrors the flag from the discussions read; unavailable is cleared because this
  // section was read.
  conversation.incomplete = !complete;
  conversation.unavailable = false;
  return conversation;
}

// Keeps the paths of "blob" entries only; any other entry is ignored. An empty array gives an
// empty list; a page that is not an array gives nothing.
std::optional<std::vector<std::string>> parse_tree_page(const value& page) {
  const auto* entries = page.if_array();
  if (entries == nullptr) return std::nullopt;
  std::vector<std::string> paths;
  for (const value& entry : *entries) {
    const auto* type = lenient::text_of(entry, "type");
    const auto* path = lenient::text_of(entry, "path");
    if (type != nullptr && *type == "blob" && path != nullptr) paths.emplace_back(*path);
  }
  return paths;
}

// For count 2 the query declares $r0 and $r1 and asks for aliases c0 and c1, each the last commit
// of the tree at that ref; doubled braces are literal braces in fmt.
std::string authors_query(std::size_t count) {
  std::string declarations;
  std::string aliases;
  for (std::size_t i = 0; i < count; ++i) {
    declarations += fmt::format(", $r{}: String!", i);
    aliases +=
        fmt::format("c{0}: tree(ref: $r{0}) {{ lastCommit {{ authorEmail author {{ username avatarUrl }} }} }} ", i);
  }
  return fmt::format("query($path: ID!{}) {{ project(fullPath: $path) {{ repository {{ {}}} }} }}", declarations,
                     aliases);
}

namespace {

// A user's picture: a path on the GitLab host is made absolute there first; only https is kept.
std::optional<std::string> user_avatar(const value* url, std::string_view host) {
  const auto* text = lenient::as_text(url);
  if (text == nullptr) return std::nullopt;
  if (text->starts_with("/") && !text->starts_with("//")) {
    const value absolute(fmt::format("https://{}{}", host, std::string_view(*text)));
    return avatar_of(&absolute);
  }
  return avatar_of(url);
}

// What one lookup's entry in the answer says about the pair; nothing when it does not confirm it.
std::optional<avatars::CommitAuthor> match_lookup(const value* entry, std::string_view email, std::string_view host) {
  // The entry must hold a "lastCommit" object, or the lookup confirms nothing.
  const value* last = member(entry, "lastCommit");
  if (last == nullptr || !last->is_object()) return std::nullopt;
  const auto* author_email = lenient::text_of(*last, "authorEmail");
  // Compared trimmed and without regard to ASCII case; a different email means the tree's last
  // commit is not the one looked up.
  if (author_email == nullptr || !base::equals_ascii_nocase(base::trim(*author_email), email))
    return std::nullopt;
  const value* user = member(*last, "author");
  // A confirmed commit whose author has no GitLab account still counts as found, with an empty
  // author.
  if (user == nullptr || user->is_null()) return avatars::CommitAuthor{};
  const auto* username = lenient::text_of(*user, "username");
  // An author object without a string "username" confirms nothing.
  if (username == nullptr) return std::nullopt;
  avatars::CommitAuthor author;
  author.login = std::string(*username);
  author.avatar_url = user_avatar(member(*user, "avatarUrl"), host);
  return author;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, avatars::CommitAuthor>>> parse_commit_authors(
    const value& answer, std::string_view host, std::span<const AuthorLookup> lookups) {
  // An answer without data.project.repository as an object, such as an error answer, gives nothing
  // rather than an empty list.
  const value* repository = member(member(member(answer, "data"), "project"), "repository");
  if (repository == nullptr || !repository->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, avatars::CommitAuthor>> found;
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    // Index i must match the alias that authors_query built for the same lookup; the commit half
    // of the pair is not read here.
    const auto& [email, commit] = lookups[i];
    if (auto author = match_lookup(member(*repository, fmt::format("c{}", i)), email, host))
      found.emplace_back(email, std::move(*author));
  }
  return found;
}

}  // namespace forge::gitlab
