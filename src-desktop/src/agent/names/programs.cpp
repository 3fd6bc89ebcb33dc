/*
 * Turns a Call into command lines for the two agent programs and reads their replies back into a
 * JSON object. codex_args names the schema and answer files by path and ends with "-", so the
 * prompt comes from standard input. claude_args passes the schema and system prompt inline
 * instead. The text each program writes back goes to parse_codex_answer or parse_claude_answer.
 * Each returns nothing unless it finds a JSON object.
 */
#include "agent/names/programs.hpp"

#include <array>

#include <boost/json/parse.hpp>

#include "base/text.hpp"
#include "git/error.hpp"
#include "agent/names/text.hpp"

namespace agent::names {

namespace {

// Codex features a one-shot request must not reach: anything that runs, browses, plans or
// remembers.
constexpr std::array<std::string_view, 20> codex_features_off{
    "shell_tool",     "view_image",     "apps",           "plugins",      "hooks",
    "multi_agent",    "browser_use",    "browser_use_external", "computer_use", "image_generation",
    "code_mode",      "code_mode_host", "code_mode_only", "goals",        "sleep_tool",
    "shell_snapshot", "skill_search",   "tool_suggest",   "memories",     "unified_exec",
};

// These are raw -c settings added after the feature switches. They turn off host skill discovery,
// allow zero bytes of project documents, disable web search and the plan and user-input tools, and
// set reasoning effort to low.
constexpr std::array<std::string_view, 6> codex_overrides{
    "features.skip_host_skill_discovery=true",
    "project_doc_max_bytes=0",
    R"(web_search="disabled")",
    "tools.update_plan.enabled=false",
    "tools.experimental_request_user_input.enabled=false",
    R"(model_reasoning_effort="low")",
};

// The text is trimmed first, so surrounding white space or a trailing newline never fails the
// parse. A parse error is reported through ec and becomes nothing instead of an exception.
std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(base::trim(text), ec);
  if (ec) return std::nullopt;
  return value;
}

// Moves the object out of the value, which was taken by value. A missing value or a non-object (a
// string, array or number) gives nothing.
std::optional<boost::json::object> object_of(std::optional<boost::json::value> value) {
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

}  // namespace

// The order is: fixed flags, optional model, one "-c features.NAME=false" per entry of
// codex_features_off, the raw overrides, the two file options, then "-" last. Without a model that
// is 8 + 40 + 12 + 4 + 1 = 65 arguments.
std::vector<std::string> codex_args(const std::optional<std::string>& model, const std::filesystem::path& schema_file,
                                    const std::filesystem::path& answer_file) {
  std::vector<std::string> args{"exec",          "--ephemeral",         "--ignore-user-config", "--ignore-rules",
                                "--strict-config", "--skip-git-repo-check", "-s",                 "read-only"};
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  for (std::string_view feature : codex_features_off) {
    args.emplace_back("-c");
    args.push_back("features." + std::string(feature) + "=false");
  }
  for (std::string_view setting : codex_overrides) {
    args.emplace_back("-c");
    args.emplace_back(setting);
  }
  args.emplace_back("--output-schema");
  // Both paths pass through lossy_utf8, so the arguments are UTF-8 text even when a native path is
  // not valid UTF-8.
  args.push_back(base::lossy_utf8(schema_file.native()));
  args.emplace_back("--output-last-message");
  args.push_back(base::lossy_utf8(answer_file.native()));
  args.emplace_back("-");
  return args;
}

std::vector<std::string> claude_args(const Call& call, const std::optional<std::string>& model) {
  // Unlike codex_args, the schema travels inline as an argument. It is fixed text, not user text,
  // so the prompt still goes only to standard input.
  std::vector<std::string> args{"-p", "--output-format", "json", "--json-schema", call.schema};
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  // An empty string after --tools leaves no tools enabled. The hook switch is given inline as a
  // JSON settings object.
  const std::initializer_list<std::string> rest{
      "--system-prompt", std::string(call.system_prompt),
      "--settings",      R"({"disableAllHooks":true})",
      "--tools",         "",
      "--safe-mode",     "--disable-slash-commands",
      "--strict-mcp-config", "--no-session-persistence",
      "--permission-mode", "dontAsk",
  };
  args.insert(args.end(), rest);
  return args;
}

std::optional<boost::json::object> parse_codex_answer(std::string_view text) { return object_of(parse_json(text)); }

// Example: [{"type":"system"},{"type":"result","result":"{\"title\":\"Fix login\"}"}] gives
// {"title":"Fix login"}. Output that is a single object is taken as the result record itself.
std::optional<boost::json::object> parse_claude_answer(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  const boost::json::value* record = &*parsed;
  // Array output is a list of records. The scan runs from the end, so the last object typed
  // "result" wins. An array without one gives nothing.
  if (parsed->is_array()) {
    record = nullptr;
    const auto& items = parsed->as_array();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      const auto* object = it->if_object();
      if (!object) continue;
      const auto* type = object->if_contains("type");
      if (type && type->is_string() && type->get_string() == "result") {
        record = &*it;
        break;
      }
    }
    if (!record) return std::nullopt;
  }
  const auto* object = record->if_object();
  if (!object) return std::nullopt;
  // A record whose is_error is true is refused even if it also carries text.
  if (const auto* error = object->if_contains("is_error"); error && error->is_bool() && error->get_bool())
    return std::nullopt;
  // The structured_output object takes precedence. The "result" string is only a fallback, and it
  // must itself parse as exactly one JSON object.
  if (const auto* structured = object->if_contains("structured_output"); structured && structured->is_object())
    return structured->get_object();
  const auto* result = object->if_contains("result");
  if (!result || !result->is_string()) return std::nullopt;
  return object_of(parse_json(std::string_view(result->get_string())));
}

}  // namespace agent::names
