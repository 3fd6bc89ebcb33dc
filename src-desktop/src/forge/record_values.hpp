#pragma once

// The numbers and names of forge records as this app may pass them on. A forge is outside input:
// the window is a JavaScript program that holds numbers exactly only up to 2^53 - 1, and branch
// names reach git. Each reader takes a member that is missing or null as absent, and a member
// that is present but not acceptable as refused: absent too, but remembered, so that the caller
// can say that the forge sent something that is not shown (a list marks itself incomplete).
//
// A number must be a JSON integer: 1.5, "7" and 1e3 (a JSON number with an exponent, which the
// parser gives as the double 1000.0) are refused, as are -1 and anything past 2^53 - 1.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace forge::values {

// The largest integer a double, and so the window, holds exactly.
inline constexpr std::uint64_t max_exact = (std::uint64_t{1} << 53) - 1;

class Reading {
 public:
  // A count: 0 to max_exact.
  std::optional<std::uint64_t> count(const boost::json::value* v);
  // A number that names something (a pull request, a project): 1 to max_exact.
  std::optional<std::uint64_t> id(const boost::json::value* v);
  // A branch name kept exactly as the forge wrote it: one git takes for a branch and that shows as
  // written (no control, format or bidirectional characters, valid UTF-8). Never rewritten: a name
  // that fails is refused.
  std::optional<std::string> branch(const boost::json::value* v);
  // Refuses a value the caller checked itself.
  void refuse() { refused_ = true; }

  // Whether any value present was refused.
  bool refused() const { return refused_; }

 private:
  std::optional<std::uint64_t> in_range(const boost::json::value* v, std::uint64_t least);

  bool refused_ = false;
};

// The string as it may be shown: base::display_text of it; "" when absent or not a string.
std::string shown_text(const boost::json::value* v);
// The same, absent when the value is not a string.
std::optional<std::string> shown_text_or_none(const boost::json::value* v);

}  // namespace forge::values
