#pragma once

// The text rules around naming a chat: the provisional title taken from the first message, the
// cleaning of the title and branch name that a one-shot naming request answers, the recognition of
// a chat's temporary branch, and a branch name made unique among existing ones. Pure functions.
//
// Character counts are Unicode scalar values; byte positions are of the UTF-8 text; white space is
// Unicode's White_Space.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace agent::names {

// What a naming request asks for; its answer is an object with the kind's key ("title", "branch").
enum class Kind { title, branch };

std::string_view answer_key(Kind kind);

// The cleaned title or branch name from a naming answer; nothing when the answer is not an object
// with a string under the kind's key, or nothing usable is left.
std::optional<std::string> read_answer(Kind kind, const boost::json::value& answer);

// One line of text cleaned for display, at most `limit` characters: the first line, trimmed,
// without surrounding quotes or backticks and trailing ",.:;", white space runs made single
// blanks, cut with "…" when longer. Nothing when empty.
std::optional<std::string> clean_line(std::string_view text, std::size_t limit);

// A thread title: clean_line with the title limit of 70 characters.
std::optional<std::string> sanitize_title(std::string_view text);

// The provisional title of a thread from its first message: link and image forms at a word start
// replaced by their labels, the first line with single blanks, at most 48 characters ("…" after a
// cut at a word when one is near). May be empty.
std::string seed(std::string_view message);

// "van/" followed by eight lower-case hexadecimal digits: the branch a chat starts on.
bool is_temporary_branch(std::string_view name);

// `name` when no existing branch has it, else the first of "name-2", "name-3", ... that none has.
std::string unique_branch(std::string_view name, const std::set<std::string, std::less<>>& existing);

}  // namespace agent::names
