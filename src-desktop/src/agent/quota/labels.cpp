/*
 * Does the UTF-8 case mapping behind labels and e-mail comparison, then builds plan captions with
 * it. to_lower and upper_first decode one code point at a time. They map ASCII inline and other
 * code points through append_lower or append_upper, and copy invalid bytes through, so no input
 * fails. title_case upper-cases each piece's first code point. plan_label and tier_label
 * lower-case the code, try their known captions, and fall back to title_case.
 */
#include "agent/quota/labels.hpp"

#include <array>
#include <optional>
#include <utility>

#include "agent/quota/case_map.hpp"

namespace agent::quota {

namespace text_case {

namespace {

// Decodes one code point of valid UTF-8 at `pos`; on an invalid sequence answers nothing and
// leaves `pos` alone.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) {
  // The cast to unsigned char keeps the comparisons with 0x80 and the masks independent of whether
  // char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte's high bits give the sequence length and its low bits the first payload. min is
  // the smallest code point that length may carry. Example: C3 A9 gives 0x03 and then (0x03 << 6)
  // | 0x29 = 0xE9, which is at least 0x80, so it is accepted and pos advances by 2.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is treated as invalid instead of being read past the
  // end.
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  // Refuses overlong forms, values beyond U+10FFFF and surrogates; C0 80 decodes to 0, below min
  // 0x80, and is refused.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += length;
  return c;
}

// Writes the shortest UTF-8 form; the thresholds match the min values that decode demands for each
// length.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Maps the code point at `pos` (or passes one invalid byte through) and advances.
void map_next(std::string_view text, std::size_t& pos, bool upper, std::string& out) {
  const std::optional<char32_t> c = decode(text, pos);
  if (!c) {
    // decode left pos unchanged, so exactly one byte is copied and skipped, and decoding resumes
    // at the next byte.
    out.push_back(text[pos++]);
    return;
  }
  if (*c < 0x80) {  // the common case needs no table
    char ascii = static_cast<char>(*c);
    if (!upper && ascii >= 'A' && ascii <= 'Z') ascii = static_cast<char>(ascii - 'A' + 'a');
    if (upper && ascii >= 'a' && ascii <= 'z') ascii = static_cast<char>(ascii - 'a' + 'A');
    out.push_back(ascii);
    return;
  }
  // One code point may map to several, so the mapping collects into a string before encoding.
  std::u32string mapped;
  if (upper) {
    append_upper(*c, mapped);
  } else {
    append_lower(*c, mapped);
  }
  for (const char32_t m : mapped) encode(m, out);
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  // The reservation is only a starting size; mapped text can be longer than the input.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) map_next(text, pos, false, out);
  return out;
}

std::string upper_first(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  if (pos < text.size()) map_next(text, pos, true, out);
  // Only the first code point is mapped; the rest is copied byte for byte, invalid bytes included.
  out.append(text.substr(pos));
  return out;
}

}  // namespace text_case

namespace oauth {

std::string title_case(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The `<=` lets the piece after a trailing separator, or an empty text, be visited once; empty
  // pieces are skipped. "pro__max" gives pieces "pro", "" and "max", and the result "Pro Max".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("-_ ", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out += text_case::upper_first(piece);
    }
    // After the last piece end is text.size(), so start becomes one past it and the loop ends.
    start = end + 1;
  }
  return out;
}

}  // namespace oauth

namespace codex {

std::string plan_label(std::string_view plan) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> captions{{
      {"go", "Go"},
      {"free", "Free"},
      {"plus", "Plus"},
      {"team", "Team"},
      {"pro", "Pro 20x"},
      {"prolite", "Pro 5x"},
      {"promax", "Pro Max"},
      {"edu", "Edu"},
      {"edu_plus", "Edu"},
      {"edu_pro", "Edu Pro"},
      {"business", "Business"},
      {"self_serve_business_usage_based", "Business"},
      {"self_serve_business_prolite", "Business Premium"},
      {"enterprise", "Enterprise"},
      {"ent26", "Enterprise"},
      {"enterprise_cbp_automation", "Enterprise"},
      {"enterprise_cbp_usage_based", "Enterprise"},
  }};
  // The lookup is exact on the lower-cased code: "PLUS" gives "Plus", and the unknown "my_plan"
  // gives "My Plan".
  const std::string code = text_case::to_lower(plan);
  for (const auto& [known, caption] : captions) {
    if (code == known) return std::string(caption);
  }
  return oauth::title_case(code);
}

}  // namespace codex

namespace claude {

std::string tier_label(std::string_view tier) {
  const std::string code = text_case::to_lower(tier);
  const std::string_view view = code;
  // The order matters: "default_claude_max_20x" also contains "max", so the sized tiers must be
  // tested before plain "max". A code holding both "max" and "pro" is answered "Max".
  if (view.find("max_20x") != std::string_view::npos) return "Max 20x";
  if (view.find("max_5x") != std::string_view::npos) return "Max 5x";
  if (view.find("max") != std::string_view::npos) return "Max";
  if (view.find("pro") != std::string_view::npos) return "Pro";
  if (view.find("team") != std::string_view::npos) return "Team";
  if (view.find("enterprise") != std::string_view::npos) return "Enterprise";
  if (view == "default_claude_ai") return "Free";
  if (view.ends_with("_free")) return "Free";
  std::string_view rest = view;
  constexpr std::string_view prefix = "default_claude_";
  while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  return oauth::title_case(rest);
}

}  // namespace claude

}  // namespace agent::quota
