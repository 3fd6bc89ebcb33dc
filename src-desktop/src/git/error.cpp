#include "git/error.hpp"

#include <fmt/format.h>

#include "git/unicode.hpp"
#include "model/json/utf8.hpp"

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
      return detail_.empty() ? code_.message() : detail_;
  }
  return detail_;
}

namespace unicode {

char32_t next(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  char32_t c = b0 & (0x7f >> len);
  for (std::size_t i = 1; i < len && pos + i < text.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  pos += len;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next(text, pos);
    if (is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace unicode

namespace {


// Byte length of the trailing white space of valid UTF-8 text.
std::size_t trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t pos = start;
    if (!unicode::is_white_space(unicode::next(text, pos))) break;
    end = start;
  }
  return text.size() - end;
}

std::size_t leading_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t after = pos;
    if (!unicode::is_white_space(unicode::next(text, after))) break;
    pos = after;
  }
  return pos;
}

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
  unicode::append(out, c);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return json::lossy_utf8(bytes); }

std::string text(std::string bytes) {
  if (!json::is_valid_utf8(bytes)) bytes = json::lossy_utf8(bytes);
  bytes.resize(bytes.size() - trailing_white_space(bytes));
  return bytes;
}

std::string trimmed_text(std::string_view bytes) {
  std::string out = text(std::string(bytes));
  out.erase(0, leading_white_space(out));
  return out;
}

std::vector<std::string> nul_fields(std::string_view bytes) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const std::size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) {
      // The piece after the last NUL; dropped when empty (output ended with NUL, or was empty).
      if (start < bytes.size()) fields.push_back(lossy_utf8(bytes.substr(start)));
      break;
    }
    fields.push_back(lossy_utf8(bytes.substr(start, nul - start)));
    start = nul + 1;
  }
  return fields;
}

std::string quoted(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) append_escaped(out, unicode::next(text, pos), '"');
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
