/*
 * Checks the context records attached to a message and rewrites message text whose markdown-style
 * links point at context entries. validate enforces the limits on a message's records. project
 * finds the links, replaces each with a bracketed reference, and appends one block that lists each
 * referenced record once. It draws details from the records by context id and from saved file
 * paths by attachment id. Records are either a known attachment record or a raw JSON object, and
 * the record_* helpers read the same fields from both. escape_attribute and escape_payload keep
 * text placed inside the generated markup from opening or closing its tags.
 */
#include "agent/engine/context/context.hpp"

#include <clocale>
#include <cwctype>
#include <fmt/format.h>
#include <map>

#include <locale.h>

#include "base/text.hpp"

namespace agent::engine::context {
namespace {

using contract::ContextRecord;
using contract::KnownContextRecord;

// ---- Text helpers -----------------------------------------------------------------------------------

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence starts one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts bytes whose top two bits are not 10, e.g. "né" is 3 bytes and 2 characters.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `limit` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  // Walks code points with base::next_code_point and cuts at the byte where code point number
  // limit+1 begins; a text of at most `limit` characters comes back whole.
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < text.size(); ++n) {
    if (n == limit) return text.substr(0, pos);
    base::next_code_point(text, pos);
  }
  return text;
}

// `text` with every byte of `from` replaced by a space.
std::string spaces_for(std::string_view text, std::string_view from) {
  // Replacement is per byte, so only single-byte characters in `from` take effect; every caller
  // here passes ASCII.
  std::string out(text);
  for (char& c : out)
    if (from.find(c) != std::string_view::npos) c = ' ';
  return out;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool valid_context_id(std::string_view id) {
  // The length is in bytes, which equals characters since only ASCII passes.
  if (id.empty() || id.size() > max_id_bytes) return false;
  for (const char c : id)
    if (!ascii_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-".
bool valid_attachment_id(std::string_view id) {
  if (id.empty() || id.size() > max_id_bytes) return false;
  for (const char c : id)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// 1 to 40 bytes: a lower-case ASCII letter, then lower-case letters, digits and "-".
bool valid_link_kind(std::string_view kind) {
  if (kind.empty() || kind.size() > 40) return false;
  // The first character is checked on its own so a kind never starts with a digit or "-".
  if (kind[0] < 'a' || kind[0] > 'z') return false;
  for (const char c : kind)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The simple upper-case mapping of one character, from the C library's Unicode tables; plain ASCII
// when those are not to be had.
char32_t to_upper(char32_t c) {
  // The locale is made once, on the first call, and kept for the life of the process; if "C.UTF-8"
  // cannot be created, every call takes the ASCII path.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 != static_cast<locale_t>(nullptr)) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
  return (c >= U'a' && c <= U'z') ? c - U'a' + U'A' : c;
}

// A kind as shown in a reference: "-" as spaces, the first character in upper case.
std::string display_kind(std::string_view kind) {
  // e.g. "pull-request" becomes "Pull request"; only the first code point is changed and the rest
  // is copied byte for byte.
  std::string spaced = spaces_for(kind, "-");
  if (spaced.empty()) return spaced;
  std::size_t pos = 0;
  const char32_t first = base::next_code_point(spaced, pos);
  std::string out;
  base::append_utf8(out, to_upper(first));
  out.append(spaced, pos);
  return out;
}

// ---- Records ----------------------------------------------------------------------------------------

// A string member of a raw record, or the empty text.
std::string_view raw_member(const boost::json::object& record, std::string_view key) {
  const boost::json::value* value = record.if_contains(key);
  // A missing member and a member of another type both read as empty, which then fails the id
  // check in validate.
  if (value == nullptr || !value->is_string()) return {};
  const boost::json::string& text = value->get_string();
  return {text.data(), text.size()};
}

std::string_view record_context_id(const ContextRecord& record) {
  // Known records read the attachment's fields; raw records read the same names from their JSON
  // object.
  if (const auto* known = std::get_if<KnownContextRecord>(&record.form)) return known->attachment.context_id;
  return raw_member(std::get<boost::json::object>(record.form), "contextId");
}

std::string_view record_label(const ContextRecord& record) {
  if (const auto* known = std::get_if<KnownContextRecord>(&record.form)) return known->attachment.label;
  return raw_member(std::get<boost::json::object>(record.form), "label");
}

std::string_view record_kind(const ContextRecord& record) {
  // A known record's kind comes from its Kind, "image" or else "file"; a raw record gives whatever
  // its "kind" member holds.
  if (const auto* known = std::get_if<KnownContextRecord>(&record.form))
    return known->kind == KnownContextRecord::Kind::image ? "image" : "file";
  return raw_member(std::get<boost::json::object>(record.form), "kind");
}

std::optional<std::string> validate_attachment(const contract::AttachmentContextRecord& record) {
  // Checks run in order and the first failure's message is returned; name and type count
  // characters, not bytes, and must not be blank after trimming.
  if (record.version != version) return "A context record is version 1.";
  if (!valid_attachment_id(record.attachment_id)) return "A context record names an attachment by its id.";
  if (base::trim(record.name).empty() || char_count(record.name) > max_name_chars)
    return "An attachment record needs a name of up to 255 characters.";
  if (base::trim(record.mime_type).empty() || char_count(record.mime_type) > max_mime_type_chars)
    return "An attachment record needs a type of up to 100 characters.";
  return std::nullopt;
}

// ---- Links ------------------------------------------------------------------------------------------

struct Link {
  std::string kind;
  std::string context_id;
  std::string label;  // normalised
  // start and end are byte offsets into the scanned text; start sits on the "[" or on a "!" just
  // before it.
  std::size_t start = 0;
  std::size_t end = 0;  // just after the ")"
};

// Every candidate link is found by this marker; its first two bytes are the "](" that link_at
// measures the label and target from.
constexpr std::string_view link_marker = "](q7-context:";

// The link whose "](" stands at `m`, or nothing when the occurrence is not a link.
std::optional<Link> link_at(std::string_view text, std::size_t m) {
  // The label: back to the "[" on the same line, with no "]" between.
  std::size_t open = m;
  // Scanning back gives no link at the start of the text, at a newline or at a "]", so labels span
  // one line and hold no "]"; the nearest "[" wins.
  for (;;) {
    if (open == 0) return std::nullopt;
    --open;
    const char c = text[open];
    if (c == '[') break;
    if (c == '\n' || c == ']') return std::nullopt;
  }
  const std::string_view raw_label = text.substr(open + 1, m - open - 1);
  // A label over 512 characters is no link, and the text stays as written.
  if (char_count(raw_label) > 512) return std::nullopt;

  // The target: up to white space or ")", and a ")" must close it.
  const std::size_t target_start = m + 2;
  std::size_t target_end = target_start;
  // The target runs up to the first tab, newline, form feed, carriage return, space or ")".
  while (target_end < text.size() && std::string_view("\t\n\f\r )").find(text[target_end]) == std::string_view::npos)
    ++target_end;
  const std::string_view target = text.substr(target_start, target_end - target_start);
  // Size bounds are in bytes; a target followed by white space then fails the next check, since it
  // must end exactly at ")".
  if (target.size() < 16 || target.size() > 200) return std::nullopt;
  if (target_end >= text.size() || text[target_end] != ')') return std::nullopt;
  if (!target.starts_with(link_prefix)) return std::nullopt;

  const std::string_view rest = target.substr(link_prefix.size());
  // After the prefix the target must be "<kind>/<id>" with exactly one "/": a rest of "doc/x1"
  // gives kind "doc" and id "x1", while "doc/a/b" is rejected.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view kind = rest.substr(0, slash);
  const std::string_view id = rest.substr(slash + 1);
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  if (!valid_link_kind(kind) || !valid_context_id(id)) return std::nullopt;

  Link link;
  link.kind = std::string(kind);
  link.context_id = std::string(id);
  // A "!" just before "[" is taken into the link, so image-style links are replaced whole.
  link.start = (open > 0 && text[open - 1] == '!') ? open - 1 : open;
  link.end = target_end + 1;
  // Brackets, backslashes and line breaks in the label become spaces, runs of white space
  // collapse, and the result is cut to max_label_chars; an empty label falls back to the kind.
  link.label = std::string(first_chars(base::collapse_white_space(spaces_for(raw_label, "[\\]\r\n")), max_label_chars));
  if (link.label.empty()) link.label = link.kind;
  return link;
}

std::vector<Link> find_links(std::string_view text) {
  std::vector<Link> links;
  std::size_t from = 0;
  for (;;) {
    // A found link resumes the search after its ")", so links never overlap; a rejected candidate
    // resumes one byte later.
    const std::size_t m = text.find(link_marker, from);
    if (m == std::string_view::npos) break;
    if (auto link = link_at(text, m)) {
      from = link->end;
      links.push_back(std::move(*link));
    } else {
      from = m + 1;
    }
  }
  return links;
}

// The last component of a saved path ("a/b/" and "a/b/." name "b"); nothing for "..".
std::string_view file_name(std::string_view path) {
  for (;;) {
    // e.g. "a/b/./" loses "/" then "/." and yields "b"; a bare "." or ".." yields empty.
    if (path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." || name == ".") return {};
  return name;
}

bool tag_at(std::string_view text, std::size_t at, std::string_view tag) {
  // `at` may equal the text size but no more. The match ignores ASCII case and must end at the
  // text's end or before a character that is not a letter, digit or "_", so a tag is not matched
  // inside a longer word.
  if (text.size() - at < tag.size()) return false;
  if (!base::equals_ascii_nocase(text.substr(at, tag.size()), tag)) return false;
  const std::size_t after = at + tag.size();
  return after == text.size() || !(ascii_alnum(text[after]) || text[after] == '_');
}

}  // namespace

std::optional<std::string> validate(const contract::MessageContext& context) {
  // Limits on the whole message come first (version, record count, serialised size), then each
  // record in turn; the first failure's message is returned, and nothing on success.
  if (context.version != version) return "A message context is version 1.";
  if (context.records.size() > max_records)
    return fmt::format("A message carries at most {} context records.", max_records);
  if (contract::write(context.records).size() > max_records_bytes)
    return "The context records of a message are too large.";

  // seen holds views into the records for this call only; ids compare exactly, so ids that differ
  // only in case both pass.
  std::set<std::string_view> seen;
  for (const ContextRecord& record : context.records) {
    if (const auto* known = std::get_if<KnownContextRecord>(&record.form)) {
      if (auto failure = validate_attachment(known->attachment)) return failure;
    }
    const std::string_view id = record_context_id(record);
    if (!valid_context_id(id)) return "A context id is 1 to 128 letters, digits, `_`, or `-`.";
    if (char_count(record_label(record)) > max_label_chars) return "A context label is at most 200 characters.";
    if (!seen.insert(id).second) return fmt::format("Context id {} appears twice.", id);
  }
  return std::nullopt;
}

Projection project(std::string_view text, const std::vector<contract::ContextRecord>* records,
                   std::span<const std::string> saved_paths) {
  // Text without the marker, or whose candidates are all rejected, comes back unchanged with no
  // attachment ids and no appended block.
  if (text.find(link_marker) == std::string_view::npos) return {std::string(text), {}};
  const std::vector<Link> links = find_links(text);
  if (links.empty()) return {std::string(text), {}};

  // Each id names its first record; a second record with the id makes it ambiguous (nullptr).
  std::map<std::string_view, const ContextRecord*> index;
  // With null records the index stays empty, so every link renders as unavailable.
  if (records != nullptr) {
    for (const ContextRecord& record : *records) {
      auto [at, inserted] = index.try_emplace(record_context_id(record), &record);
      if (!inserted) at->second = nullptr;
    }
  }
  // A missing id and an ambiguous one both give null and render alike as unavailable.
  const auto named = [&](std::string_view id) -> const ContextRecord* {
    const auto at = index.find(id);
    return at == index.end() ? nullptr : at->second;
  };

  Projection out;
  std::size_t copied = 0;
  for (const Link& link : links) {
    // Text between links is copied as is. A link with no record, kind "design-doc", label "Spec"
    // and id "d1" becomes "[Design doc: Spec; ref=d1]".
    out.text.append(text.substr(copied, link.start - copied));
    const ContextRecord* record = named(link.context_id);
    // The kind shown prefers the record's kind over the one written in the link.
    const std::string kind = display_kind(record != nullptr ? record_kind(*record) : std::string_view(link.kind));
    // Semicolons, "]" and line breaks in the label become spaces so the label cannot end the
    // reference early or spread over lines.
    const std::string label = escape_payload(base::collapse_white_space(spaces_for(link.label, "\n\r;]")));
    out.text += fmt::format("[{}: {}; ref={}]", kind, label, link.context_id);
    copied = link.end;
  }
  out.text.append(text.substr(copied));

  std::vector<std::string> elements;
  std::set<std::string_view> done;
  for (const Link& link : links) {
    // Elements follow the order of first appearance, one per distinct id however often it is
    // linked.
    if (!done.insert(link.context_id).second) continue;
    const ContextRecord* record = named(link.context_id);
    const std::string_view kind = record != nullptr ? record_kind(*record) : std::string_view(link.kind);
    std::string element = fmt::format("<{} kind=\"{}\" id=\"{}\"", element_tag, escape_attribute(kind),
                                      escape_attribute(link.context_id));
    if (record == nullptr) {
      element += " unavailable=\"true\"/>";
      elements.push_back(std::move(element));
      continue;
    }
    std::string body;
    if (const auto* known = std::get_if<KnownContextRecord>(&record->form)) {
      const contract::AttachmentContextRecord& a = known->attachment;
      // Only attachment records reached by a link add their attachment id to attachment_ids.
      out.attachment_ids.insert(a.attachment_id);
      body = fmt::format("name: {}\nmimeType: {}\nsizeBytes: {}\nattachmentId: {}", a.name, a.mime_type,
                         a.size_bytes, a.attachment_id);
      // The first saved path whose last component equals the attachment id is added; with none,
      // the element has no path line.
      for (const std::string& path : saved_paths) {
        if (file_name(path) == a.attachment_id) {
          body += fmt::format("\npath: {}", path);
          break;
        }
      }
    } else {
      // A raw record is serialised in full as its body.
      body = contract::write(*record);
    }
    // The body passes through escape_payload so it cannot open or close the block or element tags;
    // kind and id in the opening tag use attribute escaping instead.
    element += fmt::format(">\n{}\n</{}>", escape_payload(body), element_tag);
    elements.push_back(std::move(element));
  }

  // The block follows the rewritten text after a blank line, with elements separated by single
  // newlines.
  out.text += fmt::format("\n\n<{} version=\"1\">\n", block_tag);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.text.push_back('\n');
    out.text += elements[i];
  }
  out.text += fmt::format("\n</{}>", block_tag);
  return out;
}

void remap_attachments(std::vector<contract::ContextRecord>& records,
                       std::span<const std::pair<std::string, std::string>> pairs) {
  // Later pairs with the same source id override earlier ones, and each record is looked up once,
  // so chains are not followed: pairs a to b and b to c turn a into b, not c.
  if (pairs.empty()) return;
  std::map<std::string_view, std::string_view> to;
  for (const auto& [from, target] : pairs) to.insert_or_assign(from, target);
  for (ContextRecord& record : records) {
    auto* known = std::get_if<KnownContextRecord>(&record.form);
    // Raw records are left as they are.
    if (known == nullptr) continue;
    const auto at = to.find(known->attachment.attachment_id);
    if (at != to.end()) known->attachment.attachment_id = std::string(at->second);
  }
}

std::string escape_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Covers the four characters that could end a double-quoted attribute or a tag; single quotes
  // pass unchanged.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string escape_payload(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<') {
      out.push_back(text[i]);
      continue;
    }
    // Only a "<" that starts the block or element tag, opening or closing and in any ASCII case,
    // becomes "&lt;". Every other byte, "&" included, is copied, so other markup in the body is
    // kept.
    std::size_t at = i + 1;
    if (at < text.size() && text[at] == '/') ++at;
    out += (tag_at(text, at, block_tag) || tag_at(text, at, element_tag)) ? "&lt;" : "<";
  }
  return out;
}

}  // namespace agent::engine::context
