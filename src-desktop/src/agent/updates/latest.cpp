/*
 * Parses the npm registry's answer and Homebrew's JSON output into version text, keeping only text
 * that `read_version` accepts. Parse errors become `nullopt` instead of throwing. The lookups are
 * chained through `member` and `first`, and any missing level ends in no version.
 */
#include "agent/updates/latest.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/updates/version.hpp"
#include "base/lenient_json.hpp"

namespace agent::updates {

namespace json = boost::json;
namespace lenient = base::lenient;

namespace {

using lenient::member;

std::optional<json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

const json::value* first(const json::value* value) {
  // Null, non-array or empty input gives `nullptr` instead of indexing the array.
  if (value == nullptr || !value->is_array() || value->get_array().empty()) return nullptr;
  return &value->get_array().front();
}

std::optional<std::string> readable(std::string_view text) {
  if (!read_version(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string npm_latest_url(std::string_view registry, std::string_view package) {
  std::string url(registry);
  // A slash is added only when it is missing. For package "@openai/codex", registry "r" and "r/"
  // both give "r/@openai%2Fcodex/latest".
  if (!url.ends_with('/')) url += '/';
  for (const char c : package) {
    if (c == '/')
      url += "%2F";
    else
      url += c;
  }
  return url + "/latest";
}

std::optional<std::string> npm_latest_version(long status, std::string_view body) {
  // Only statuses 400 to 599 are rejected before parsing; any other status, 3xx included, still
  // has its body parsed.
  if (status >= 400 && status <= 599) return std::nullopt;
  const auto answer = parse(body);
  if (!answer) return std::nullopt;
  const json::string* version = lenient::text_of(&*answer, "version");
  if (version == nullptr) return std::nullopt;
  return readable(*version);
}

std::optional<std::string> brew_latest_version(std::string_view output, bool cask) {
  const auto answer = parse(output);
  if (!answer) return std::nullopt;
  const json::value* version = cask ? member(first(member(&*answer, "casks")), "version")
                                    : member(member(first(member(&*answer, "formulae")), "versions"), "stable");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  const std::string_view text = version->get_string();
  // For example, "1.2.3,abc" keeps "1.2.3". Text with no comma is kept whole, because `find`
  // returns npos and `substr` runs to the end.
  return readable(text.substr(0, text.find(',')));
}

}  // namespace agent::updates
