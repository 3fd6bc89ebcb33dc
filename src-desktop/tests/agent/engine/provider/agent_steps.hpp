#pragma once

// Scenario steps for the fake agent programs, in each program's protocol: Codex's app server
// (JSON-RPC), Claude's stream-JSON lines.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace provider_test {

using boost::json::value;

// Steps may carry values as deep as an agent sends (the parser's default stops at 32 levels).
inline value json(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 1024;
  return boost::json::parse(text, {}, options);
}
// One step of a kind without a message: {"exit": 2}, {"crash": true}, {"sleep": 30}.
inline value step(std::string_view kind, value option) { return boost::json::object{{kind, std::move(option)}}; }
inline value expect(std::string_view method) { return {{"expect", {{"method", method}}}}; }
inline value answer(value result) { return {{"send", {{"id", "$id"}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}}}; }
inline value notify(std::string_view method, std::string_view params) {
  return {{"send", {{"jsonrpc", "2.0"}, {"method", method}, {"params", json(params)}}}};
}

inline std::vector<value> codex_opening(bool resume = false) {
  return {expect("initialize"),
          answer(json(R"({"userAgent":"codex/0.1"})")),
          expect("initialized"),
          expect(resume ? "thread/resume" : "thread/start"),
          answer(json(R"({"thread":{"id":"th-1"},"model":"gpt-5"})"))};
}

inline std::vector<value> codex_turn_start(std::string_view turn) {
  const std::string id(turn);
  return {expect("turn/start"), answer(json(R"({"turn":{"id":")" + id + R"("}})")),
          notify("turn/started", R"({"turn":{"id":")" + id + R"("}})")};
}

// Steps written one per line, as JSON.
inline std::vector<value> lines_of(std::string_view text) {
  std::vector<value> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.find_first_not_of(" \t") != std::string_view::npos) out.push_back(json(line));
    at = end + 1;
  }
  return out;
}

// Claude's opening: the "initialize" control request, answered with one model.
constexpr std::string_view claude_opening = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"claude-opus-4-1-20250805","displayName":"Opus"}]}}}}
)";

inline std::vector<value> concat(std::initializer_list<std::vector<value>> parts) {
  std::vector<value> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace provider_test
