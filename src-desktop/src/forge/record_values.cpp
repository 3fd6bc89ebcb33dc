/*
 * Implements the checked readers over Boost.JSON values. count and id share in_range and differ
 * only in their lower bound; branch tests a name against git's rules and against display_text.
 * Each refusal sets the one refused_ flag the Reading keeps and returns nothing. The free
 * shown_text functions only pass strings through display_text and never refuse.
 */
#include "forge/record_values.hpp"

#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "git/args.hpp"

namespace forge::values {

// Only the two integer kinds are read: a double such as 1000.0 matches neither test, so number
// stays empty and is refused. Examples: -1 arrives as int64 and fails the sign test; 2^53 arrives
// as int64 and fails max_exact; 0 passes for a count but is refused as an id, because least is 1.
std::optional<std::uint64_t> Reading::in_range(const boost::json::value* v, std::uint64_t least) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::optional<std::uint64_t> number;
  if (v->is_uint64()) number = v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) number = static_cast<std::uint64_t>(v->get_int64());
  if (!number || *number < least || *number > max_exact) {
    refused_ = true;
    return std::nullopt;
  }
  return number;
}

std::optional<std::uint64_t> Reading::count(const boost::json::value* v) { return in_range(v, 0); }

std::optional<std::uint64_t> Reading::id(const boost::json::value* v) { return in_range(v, 1); }

std::optional<std::string> Reading::branch(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  // A member that is present but not a string is refused, not taken as absent.
  const boost::json::string* name = v->if_string();
  // git's own rules, then nothing a display would have to drop: the name must show as it is used.
  if (name == nullptr || !git::args::check_name(*name) || base::display_text(*name) != *name) {
    refused_ = true;
    return std::nullopt;
  }
  return std::string(*name);
}

std::string shown_text(const boost::json::value* v) {
  const boost::json::string* text = v != nullptr ? v->if_string() : nullptr;
  return text != nullptr ? base::display_text(*text) : std::string();
}

std::optional<std::string> shown_text_or_none(const boost::json::value* v) {
  const boost::json::string* text = v != nullptr ? v->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return base::display_text(*text);
}

}  // namespace forge::values
