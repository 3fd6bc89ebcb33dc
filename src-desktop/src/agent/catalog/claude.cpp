/*
 * Turns a model-list answer into descriptors, each with a display name and an optional effort
 * choice. `claude_lineage` splits a model id into lower-case family words and a numeric version,
 * and `claude_name` turns a lineage back into a title-cased name. `claude` first reads every
 * usable entry together with its lineage. A second pass over those entries then marks as legacy
 * any entry whose version is below the newest version listed for the same family.
 */
#include "agent/catalog/claude.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include "base/lenient_json.hpp"
#include "base/text.hpp"

namespace agent::catalog {

namespace lenient = base::lenient;

namespace {

// These helpers are ASCII-only, so the locale never changes how ids are split or compared.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowered(a) == lowered(b);
}

// Splits on any non-alphanumeric byte and drops empty runs, so "claude-opus-4-1-123" gives the
// tokens claude, opus, 4, 1, 123.
std::vector<std::string_view> alnum_tokens(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !is_ascii_letter(s[i]) && !is_ascii_digit(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && (is_ascii_letter(s[i]) || is_ascii_digit(s[i]))) ++i;
    if (i > start) tokens.push_back(s.substr(start, i - start));
  }
  return tokens;
}

// Joins the version numbers with dots, so {4, 1} gives "4.1" and an empty version gives "".
std::string version_text(const std::vector<std::uint32_t>& version) {
  std::string out;
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(version[i]);
  }
  return out;
}

// The reasoning-effort choice, when the model lists any usable level.
std::vector<model::ModelOption> effort_options(std::vector<model::ModelOptionValue> values) {
  if (values.empty()) return {};
  return {model::ModelOption{.id = "effort", .label = "Effort", .values = std::move(values)}};
}

// Uses the trimmed displayName when it is non-empty, else the lineage's name, else the raw id.
// "Claude " is prefixed unless the candidate already contains "claude" in any case.
std::string display_name(const boost::json::object& entry, const std::string& id,
                         const std::optional<Lineage>& lineage) {
  std::string candidate;
  bool from_display_name = false;
  if (const auto* shown = lenient::text_of(entry, "displayName")) {
    const auto t = base::trim_ascii(std::string_view(*shown));
    if (!t.empty()) {
      candidate = std::string(t);
      from_display_name = true;
    }
  }
  if (!from_display_name) candidate = lineage ? claude_name(*lineage) : id;

  const std::string prefix = lowered(candidate).find("claude") == std::string::npos ? "Claude " : "";
  const bool has_digit = std::any_of(candidate.begin(), candidate.end(), is_ascii_digit);
  // A version is appended only to a displayName that has no digit. For example, displayName "Opus"
  // with lineage opus {4, 1} gives "Claude Opus 4.1".
  if (from_display_name && !has_digit && lineage && !lineage->version.empty())
    return prefix + candidate + " " + version_text(lineage->version);
  return prefix + candidate;
}

}  // namespace

std::optional<Lineage> claude_lineage(std::string_view model) {
  // Anything from the first '[' on is ignored, so a suffix such as "[1m]" never reaches the
  // tokens.
  if (const auto bracket = model.find('['); bracket != std::string_view::npos) model = model.substr(0, bracket);
  const auto tokens = alnum_tokens(model);

  std::size_t from = 0;
  // Parsing starts after the first "claude" token in any case, or at the first token when there is
  // none.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (equals_ignoring_case(tokens[i], "claude")) {
      from = i + 1;
      break;
    }
  }

  std::vector<std::string> words;
  std::vector<std::uint32_t> version;
  for (std::size_t i = from; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    const bool digits = std::all_of(token.begin(), token.end(), is_ascii_digit);
    const bool letters = std::all_of(token.begin(), token.end(), is_ascii_letter);
    if (digits) {
      // A digit token of one or two characters is a version part, a longer one stops parsing, and
      // a mixed token like "4o" stops it too. Words after digits still join the family, so
      // "claude-3-5-sonnet" gives family "sonnet" with version {3, 5}.
      if (token.size() > 2) break;  // a date or a build number ends the name
      std::uint32_t n = 0;
      // At most two digits are read here, so n is at most 99 and cannot overflow.
      for (char c : token) n = n * 10 + static_cast<std::uint32_t>(c - '0');
      version.push_back(n);
    } else if (letters) {
      if (equals_ignoring_case(token, "latest")) continue;
      words.push_back(lowered(token));
    } else {
      break;
    }
  }
  while (!version.empty() && version.back() == 0) version.pop_back();
  // An id with no word, such as "claude-4", has no lineage.
  if (words.empty()) return std::nullopt;

  Lineage lineage;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) lineage.family += ' ';
    lineage.family += words[i];
  }
  lineage.version = std::move(version);
  return lineage;
}

// Upper-cases the first byte and each byte that follows a space, so family "opus" with version {4,
// 1} becomes "Opus 4.1".
std::string claude_name(const Lineage& lineage) {
  std::string out;
  bool word_start = true;
  for (char c : lineage.family) {
    out += word_start ? upper(c) : c;
    word_start = c == ' ';
  }
  if (!lineage.version.empty()) out += " " + version_text(lineage.version);
  return out;
}

std::vector<model::ModelDescriptor> claude(const boost::json::value& answer) {
  const auto* models = lenient::array_of(answer, "models");
  if (models == nullptr) return {};

  struct Entry {
    model::ModelDescriptor descriptor;
    std::optional<Lineage> lineage;
  };
  std::vector<Entry> entries;
  for (const auto& element : *models) {
    const auto* entry = element.if_object();
    if (entry == nullptr) continue;
    const auto* value = lenient::text_of(*entry, "value");
    // The "default" entry is skipped, as is any entry without a string "value".
    if (value == nullptr || *value == "default") continue;
    std::string id(*value);

    std::vector<model::ModelOptionValue> efforts;
    // Only string levels are kept, each with its text as both id and label; an empty result means
    // no effort option.
    if (const auto* levels = lenient::array_of(*entry, "supportedEffortLevels")) {
      for (const auto& level : *levels) {
        if (const auto* text = level.if_string())
          efforts.push_back(model::ModelOptionValue{.id = std::string(*text), .label = std::string(*text)});
      }
    }

    std::optional<Lineage> lineage;
    // The resolved model is tried first, and the id is used only when that gives no lineage.
    if (const auto* resolved = lenient::text_of(*entry, "resolvedModel")) lineage = claude_lineage(*resolved);
    if (!lineage) lineage = claude_lineage(id);

    std::string name = display_name(*entry, id, lineage);
    entries.push_back(Entry{
        .descriptor = model::ModelDescriptor{.id = std::move(id), .name = std::move(name),
                                             .options = effort_options(std::move(efforts))},
        .lineage = std::move(lineage),
    });
  }

  // An entry is legacy when a later version of its family is listed too.
  std::map<std::string, std::vector<std::uint32_t>> newest;
  // Versions are compared lexicographically as vectors, so {4} < {4, 1} < {4, 5}. Entries without
  // a lineage or version neither set the newest nor become legacy.
  for (const auto& e : entries) {
    if (!e.lineage || e.lineage->version.empty()) continue;
    auto& best = newest[e.lineage->family];
    if (best < e.lineage->version) best = e.lineage->version;
  }
  std::vector<model::ModelDescriptor> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // The family is always in `newest` here, because the first pass inserted every versioned
    // family, so operator[] adds nothing.
    if (e.lineage && !e.lineage->version.empty()) e.descriptor.is_legacy = e.lineage->version < newest[e.lineage->family];
    out.push_back(std::move(e.descriptor));
  }
  return out;
}

}  // namespace agent::catalog
