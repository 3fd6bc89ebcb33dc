// The fake forge's reading of requests and of scenario files, and the answers tests build.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "support/fake_forge_parts.hpp"

namespace test_support {

namespace fake_forge_detail {

// Lowercases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// '+' becomes a space and "%XX" becomes the byte with that hex value, e.g. "a%20b+c" gives "a b
// c".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on '&' and then on the first '=', keeping order and duplicates. For example,
// "page=2&q=a%20b&flag" gives (page, 2), (q, a b), (flag, ""): a pair without '=' gets an empty
// value.
HeaderList parse_query(std::string_view query) {
  HeaderList out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Returns the first parameter with exactly this decoded name, or `fallback` when there is none;
// names are case-sensitive.
std::string parameter(const ForgeRequest& request, std::string_view name, std::string fallback) {
  for (const auto& [key, value] : request.query_parameters)
    if (key == name) return value;
  return fallback;
}

bool contains_nocase(std::string_view haystack, std::string_view needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// The words of a GitHub search text: quoted words unescaped, qualifiers as they stand.
std::vector<std::string> search_terms(std::string_view q) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < q.size()) {
    if (q[i] == ' ') {
      ++i;
      continue;
    }
    std::string term;
    if (q[i] == '"') {
      for (++i; i < q.size() && q[i] != '"'; ++i) {
        if (q[i] == '\\' && i + 1 < q.size()) ++i;
        term += q[i];
      }
      ++i;
      terms.push_back("word:" + term);
    } else {
      for (; i < q.size() && q[i] != ' '; ++i) term += q[i];
      terms.push_back(term);
    }
  }
  return terms;
}


// ---- Routes ----

bool json_contains(const boost::json::object& whole, const boost::json::object& part) {
  // True when every top-level member of `part` is in `whole` with an equal value; members only in
  // `whole` are ignored, and nested objects must match completely.
  for (const auto& member : part) {
    const auto* found = whole.if_contains(member.key());
    if (found == nullptr || *found != member.value()) return false;
  }
  return true;
}

// Method and path must be equal exactly. Each route parameter must appear among the query pairs
// with the same value, and extra request parameters are allowed. The body is parsed as JSON only
// when the route asks for GraphQL text or variables.
bool route_matches(const ForgeRoute& route, const ForgeRequest& request) {
  if (route.method != request.method || route.path != request.path) return false;
  for (const auto& [name, value] : route.parameters) {
    const bool present = std::any_of(request.query_parameters.begin(), request.query_parameters.end(),
                                     [&](const auto& p) { return p.first == name && p.second == value; });
    if (!present) return false;
  }
  if (route.graphql.empty() && route.variables.empty()) return true;
  boost::system::error_code ec;
  // A body that is not a JSON object fails the match rather than throwing, so a plain request
  // never matches a GraphQL route.
  const boost::json::value body = boost::json::parse(request.body, ec);
  if (ec || !body.is_object()) return false;
  if (!route.graphql.empty()) {
    const auto* query = body.as_object().if_contains("query");
    // The route's "graphql" text only has to appear somewhere in the query, e.g. "pullRequests("
    // matches any query that calls that field.
    if (query == nullptr || !query->is_string() ||
        std::string_view(query->as_string()).find(route.graphql) == std::string_view::npos)
      return false;
  }
  if (!route.variables.empty()) {
    const boost::json::value wanted = boost::json::parse(route.variables, ec);
    // Throws, unlike a mismatch, because a bad variables string is an error in the route itself,
    // not in the request.
    if (ec || !wanted.is_object()) throw std::runtime_error("a route's variables are not a JSON object");
    const auto* variables = body.as_object().if_contains("variables");
    if (variables == nullptr || !variables->is_object() ||
        !json_contains(variables->as_object(), wanted.as_object()))
      return false;
  }
  return true;
}

// A missing key gives `fallback`; a value that is present but not a string throws instead of being
// ignored.
std::string text_member(const boost::json::object& object, std::string_view key, std::string fallback = {}) {
  const auto* found = object.if_contains(key);
  if (found == nullptr) return fallback;
  if (!found->is_string()) throw std::runtime_error(fmt::format("scenario: \"{}\" is not a string", key));
  return std::string(found->as_string());
}

std::int64_t number_member(const boost::json::object& object, std::string_view key, std::int64_t fallback) {
  const auto* found = object.if_contains(key);
  if (found == nullptr) return fallback;
  if (!found->is_int64() && !found->is_uint64())
    throw std::runtime_error(fmt::format("scenario: \"{}\" is not an integer", key));
  // Accepts signed and unsigned JSON integers; to_number throws when an unsigned value does not
  // fit in int64.
  return found->to_number<std::int64_t>();
}

bool flag_member(const boost::json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  if (found == nullptr) return false;
  if (!found->is_bool()) throw std::runtime_error(fmt::format("scenario: \"{}\" is not a boolean", key));
  return found->as_bool();
}

// Accepts either {"name": "value", ...} or [["name", "value"], ...]. Only the list form can repeat
// a name.
HeaderList pairs_member(const boost::json::object& object, std::string_view key) {
  HeaderList out;
  const auto* found = object.if_contains(key);
  if (found == nullptr) return out;
  if (const auto* fields = found->if_object()) {
    for (const auto& field : *fields) {
      if (!field.value().is_string())
        throw std::runtime_error(fmt::format("scenario: \"{}\" values must be strings", key));
      out.emplace_back(std::string(field.key()), std::string(field.value().as_string()));
    }
    return out;
  }
  if (const auto* list = found->if_array()) {
    for (const auto& item : *list) {
      const auto* pair = item.if_array();
      if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string())
        throw std::runtime_error(fmt::format("scenario: \"{}\" must hold [name, value] pairs", key));
      out.emplace_back(std::string((*pair)[0].as_string()), std::string((*pair)[1].as_string()));
    }
    return out;
  }
  throw std::runtime_error(fmt::format("scenario: \"{}\" is neither an object nor a list", key));
}

// The body comes from the first of these that applies: "oversizeBytes" of 0 or more, then "html":
// true, then "json", then "body" as raw text. "status" defaults to 200 and overrides the helper's
// own status.
ForgeAnswer read_answer(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) throw std::runtime_error("scenario: an answer is not an object");
  const int status = static_cast<int>(number_member(*object, "status", 200));
  ForgeAnswer answer;
  if (const auto bytes = number_member(*object, "oversizeBytes", -1); bytes >= 0) {
    answer = oversize_json(static_cast<std::size_t>(bytes));
    answer.status = status;
  } else if (flag_member(*object, "html")) {
    answer = html_page(status);
  } else if (const auto* json = object->if_contains("json")) {
    answer = json_answer(status, boost::json::serialize(*json));
  } else {
    answer.status = status;
    answer.body = text_member(*object, "body");
  }
  // Scenario headers are appended after the Content-Type the helpers set, so both are sent.
  for (auto& header : pairs_member(*object, "headers")) answer.headers.push_back(std::move(header));
  answer.delay = std::chrono::milliseconds(number_member(*object, "delayMs", 0));
  answer.stall_in_body = flag_member(*object, "stallInBody");
  answer.cut_body = flag_member(*object, "cutBody");
  answer.close_without_answer = flag_member(*object, "closeWithoutAnswer");
  if (const auto* drip = object->if_contains("drip")) {
    if (!drip->is_object()) throw std::runtime_error("scenario: \"drip\" is not an object");
    // Missing members default to 1 byte every 100 ms.
    answer.drip = Drip{static_cast<std::size_t>(number_member(drip->as_object(), "bytes", 1)),
                       std::chrono::milliseconds(number_member(drip->as_object(), "everyMs", 100))};
  }
  return answer;
}

// Throws on any malformed part rather than skipping it. A route's method defaults to "GET", its
// path must not be empty, and it needs at least one answer. Its variables are kept as serialized
// JSON and parsed again by route_matches.
std::vector<ForgeRoute> read_scenario(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value scenario = boost::json::parse(text, ec);
  if (ec) throw std::runtime_error("scenario: not JSON: " + ec.message());
  const auto* object = scenario.if_object();
  const auto* routes = object != nullptr ? object->if_contains("routes") : nullptr;
  if (routes == nullptr || !routes->is_array()) throw std::runtime_error("scenario: no \"routes\" list");
  std::vector<ForgeRoute> out;
  for (const auto& item : routes->as_array()) {
    const auto* route = item.if_object();
    if (route == nullptr) throw std::runtime_error("scenario: a route is not an object");
    ForgeRoute read;
    read.method = text_member(*route, "method", "GET");
    read.path = text_member(*route, "path");
    if (read.path.empty()) throw std::runtime_error("scenario: a route has no \"path\"");
    read.parameters = pairs_member(*route, "parameters");
    read.graphql = text_member(*route, "graphql");
    if (const auto* variables = route->if_contains("variables")) {
      if (!variables->is_object()) throw std::runtime_error("scenario: \"variables\" is not an object");
      read.variables = boost::json::serialize(*variables);
    }
    const auto* answers = route->if_contains("answers");
    if (answers == nullptr || !answers->is_array() || answers->as_array().empty())
      throw std::runtime_error("scenario: a route has no \"answers\"");
    for (const auto& answer : answers->as_array()) read.answers.push_back(read_answer(answer));
    out.push_back(std::move(read));
  }
  return out;
}

}  // namespace fake_forge_detail

// Returns the first field with this exact name, or an empty string, so a missing header and an
// empty one look the same; has_header tells them apart.
std::string ForgeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

bool ForgeRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& field) { return field.first == name; });
}

// Returns the body's "query" string, or an empty string when the body is not a JSON object or has
// no string "query".
std::string ForgeRequest::graphql_query() const {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(body, ec);
  if (ec || !parsed.is_object()) return {};
  const auto* query = parsed.as_object().if_contains("query");
  return query != nullptr && query->is_string() ? std::string(query->as_string()) : std::string();
}

ForgeAnswer json_answer(int status, std::string body, HeaderList headers) {
  // Content-Type is put first, ahead of any headers the caller passed.
  headers.insert(headers.begin(), {"Content-Type", "application/json; charset=utf-8"});
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

ForgeAnswer html_page(int status) {
  // The reason phrase comes from Beast's table for the status, e.g. 502 gives "Bad Gateway", and
  // is used in both the title and the heading.
  const std::string reason(
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(static_cast<unsigned>(status))));
  return {.status = status,
          .headers = {{"Content-Type", "text/html; charset=utf-8"}},
          .body = fmt::format("<html>\r\n<head><title>{0} {1}</title></head>\r\n<body>\r\n<center><h1>{0} {1}</h1>"
                              "</center>\r\n<hr><center>proxy</center>\r\n</body>\r\n</html>\r\n",
                              status, reason)};
}

// Builds a valid JSON body of exactly `bytes` bytes when `bytes` is 3 or more. For example, 10
// gives ["xxxxxx"], with 6 filler characters between 4 bytes of brackets and quotes, and 3 gives
// "[] ".
ForgeAnswer oversize_json(std::size_t bytes) {
  std::string body;
  if (bytes < 4) {
    body = "[]" + std::string(bytes > 2 ? bytes - 2 : 0, ' ');
  } else {
    body.reserve(bytes);
    body = "[\"";
    body.append(bytes - 4, 'x');
    body += "\"]";
  }
  return json_answer(200, std::move(body));
}

}  // namespace test_support
