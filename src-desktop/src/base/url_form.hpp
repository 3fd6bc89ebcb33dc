#pragma once

// application/x-www-form-urlencoded, the form of HTML form bodies and of most query strings: the
// one spelling every area writes and reads it with.

#include <string>
#include <string_view>

namespace base {

// Appends `text` encoded: ASCII letters, digits, "*", "-", "." and "_" stay, a space becomes "+",
// every other byte "%" and two upper-case hexadecimal digits.
void form_encode_to(std::string& out, std::string_view text);

// Decodes leniently: "+" is a space, "%" and two hexadecimal digits (either case) one byte, and
// anything else, a "%" without its two digits included, stays as it is.
std::string form_decode(std::string_view text);

}  // namespace base
