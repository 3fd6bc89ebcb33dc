/*
 * Turns git's raw output and user input into display text. message() picks the user's sentence for
 * each GitError kind; text and trimmed_text repair invalid UTF-8 and trim white space; nul_fields
 * splits NUL-separated output; quoted and quoted_char both render a value through append_escaped.
 */
#include "git/error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "git/unicode.hpp"

namespace git {

std::string GitError::message() const {
  switch (kind_) {
    case Kind::GitMissing:
      return std::string(git_missing_text);
    case Kind::FolderMissing:
      return "This folder no longer exists.";
    case Kind::Failed:
      return detail_;
    case Kind::Parse:
      return fmt::format("Could not read the git output: {}", detail_);
    case Kind::Io:
      // Io shows its detail when set, and the error code's own text when the detail is empty.
      return detail_.empty() ? code_.message() : detail_;
  }
  // Reached only for a kind value outside the enum.
  return detail_;
}

namespace {

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\0':
      out += "\\0";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (unicode::escaped_in_quotes(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  base::append_utf8(out, c);
}

}  // namespace

std::string text(std::string bytes) {
  // Invalid bytes are replaced first, so trim_end works on valid UTF-8.
  if (!base::is_valid_utf8(bytes)) bytes = base::lossy_utf8(bytes);
  bytes.resize(base::trim_end(bytes).size());
  return bytes;
}

std::string trimmed_text(std::string_view bytes) {
  std::string out = text(std::string(bytes));
  // Erases the length difference between the text and its start-trimmed view.
  out.erase(0, out.size() - base::trim_start(out).size());
  return out;
}

std::vector<std::string> nul_fields(std::string_view bytes) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // `<=` lets the piece after the last NUL be looked at: "a\0\0b" gives "a", "", "b"; "a\0" gives
  // "a"; empty input gives nothing.
  while (start <= bytes.size()) {
    const std::size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) {
      // The piece after the last NUL; dropped when empty (output ended with NUL, or was empty).
      if (start < bytes.size()) fields.push_back(base::lossy_utf8(bytes.substr(start)));
      break;
    }
    fields.push_back(base::lossy_utf8(bytes.substr(start, nul - start)));
    start = nul + 1;
  }
  return fields;
}

std::string quoted(std::string_view raw) {
  const std::string text = base::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) append_escaped(out, base::next_code_point(text, pos), '"');
  out.push_back('"');
  return out;
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace git
