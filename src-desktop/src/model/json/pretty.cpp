#include "model/json/pretty.hpp"

#include <cstddef>

#include <boost/json/value.hpp>

#include "model/json/codec.hpp"
#include "model/json/writer.hpp"

namespace json {

namespace {

void new_line(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// The end of the string that opens at `open` (the index of its closing quote), or the text's end.
std::size_t string_end(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i < text.size() ? i : text.size() - 1;
}

}  // namespace

std::string write_pretty(const boost::json::value& value) {
  std::string compact;
  {
    Writer w(compact);  // settles the string's length when it goes
    detail::write_any(w, value, false);
  }
  return indent_compact(compact);
}

std::string indent_compact(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copied as it stands: its brackets, commas and colons are text.
        const std::size_t end = string_end(compact, i);
        out.append(compact.substr(i, end - i + 1));
        i = end;
        break;
      }
      case '{':
      case '[': {
        out += c;
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;
          ++i;
        } else {
          new_line(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        new_line(out, depth);
        out += c;
        break;
      case ',':
        out += ',';
        new_line(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

}  // namespace json
