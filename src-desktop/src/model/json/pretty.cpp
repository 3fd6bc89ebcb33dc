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
  std::size_t from = open + 1;
  for (;;) {
    const std::size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) return text.size() - 1;
    // A quote after an odd number of backslashes is escaped, part of the string.
    std::size_t slashes = 0;
    while (quote - slashes > open + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote;
    from = quote + 1;
  }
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
  // Text between two punctuation marks (numbers, literals, whole strings) is copied in one piece:
  // the accounts file is made anew for every refreshed account.
  std::size_t run = 0;
  const auto flush = [&](std::size_t to) {
    out.append(compact.substr(run, to - run));
    run = to + 1;
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"':
        // Copied as it stands: its brackets, commas and colons are text.
        i = string_end(compact, i);
        break;
      case '{':
      case '[': {
        flush(i);
        out += c;
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;
          ++i;
          run = i + 1;
        } else {
          new_line(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        flush(i);
        if (depth > 0) --depth;
        new_line(out, depth);
        out += c;
        break;
      case ',':
        flush(i);
        out += ',';
        new_line(out, depth);
        break;
      case ':':
        flush(i);
        out += ": ";
        break;
      default:
        break;
    }
  }
  if (run < compact.size()) out.append(compact.substr(run));
  return out;
}

}  // namespace json
