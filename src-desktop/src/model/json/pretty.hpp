#pragma once

// The indented form of JSON that settings files are written in, so that a user who opens one in an
// editor can read and fix it: two blanks of indent per level, ": " after a key, each array element
// and object member on its own line, an empty array or object as "[]" or "{}", no line break at the
// end. Keys keep the value's order; strings are escaped as the compact writer escapes them.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace json {

std::string write_pretty(const boost::json::value& value);

// The same form made from compact text as the Writer (writer.hpp) produces it, without a value
// tree in between: a record written with json::write is indented in one pass over its text.
std::string indent_compact(std::string_view compact);

}  // namespace json
