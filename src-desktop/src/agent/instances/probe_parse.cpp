/*
 * Turns what the agent programs print when probed into a version word, a sign-in state, an account
 * label and a Cursor plan, and builds the shell commands whose output feeds these readers.
 * parse_auth tries JSON first: an object with "isAuthenticated" is read as Cursor's answer, one
 * with a boolean "loggedIn" as Claude Code's, and text that is not JSON goes to sentence matching.
 * codex_account reads the app server's account object instead. Labels come from fixed texts plus
 * the quota label helpers.
 */
#include "agent/instances/probe_parse.hpp"

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/instances/shell.hpp"
#include "agent/quota/case_map.hpp"
#include "agent/quota/labels.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"

namespace agent::instances {

namespace json = boost::json;
namespace lenient = base::lenient;
using model::AgentAuthState;
using model::AgentAuthStatus;

namespace {

constexpr std::string_view cursor_agent = "cursor-agent";

std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

// Nothing when the key is absent or not a string, or when the text fails the e-mail shape check.
std::optional<std::string> email_at(const json::object& object, std::string_view key) {
  const json::string* text = lenient::text_of(object, key);
  return text != nullptr ? email(*text) : std::nullopt;
}

// ASCII letters lowered; the phrases looked for are ASCII, and positions stay those of the text.
std::string ascii_lower(std::string_view text) {
  // Changes bytes in place and keeps the length, so an index found in the lowered copy also
  // indexes the original text.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

AgentAuthStatus cursor_status(const json::object& answer) {
  // at() cannot throw here: parse_auth only calls this after contains("isAuthenticated").
  const json::value& signed_in = answer.at("isAuthenticated");
  const json::object* user = answer.contains("userInfo") ? answer.at("userInfo").if_object() : nullptr;
  // A true "isAuthenticated" without a "userInfo" object still counts as signed out. A signed-in
  // status may carry no e-mail.
  if (user == nullptr || !signed_in.is_bool() || !signed_in.get_bool()) return {AgentAuthState::unauthenticated};
  return {AgentAuthState::authenticated, std::nullopt, email_at(*user, "email")};
}

std::optional<std::string> claude_label(const json::object& answer) {
  std::string method;
  if (const json::string* text = lenient::text_of(answer, "authMethod")) {
    // The method is lowered and stripped of spaces, hyphens and underscores, so "API Key" and
    // "api_key" both become "apikey".
    for (const char c : quota::text_case::to_lower(*text))
      if (c != ' ' && c != '-' && c != '_') method += c;
  }
  const json::string* provider = lenient::text_of(answer, "apiProvider");
  // The three named providers win over any method. Any other non-empty provider is shown only when
  // the method is "thirdparty", title-cased.
  if (provider != nullptr) {
    if (*provider == "vertex") return "Google Vertex AI";
    if (*provider == "bedrock") return "Amazon Bedrock";
    if (*provider == "foundry") return "Microsoft Foundry";
    if (!provider->empty() && method == "thirdparty") return quota::oauth::title_case(*provider);
  }
  // Checked before the subscription tier, so an API-key sign-in never shows a plan.
  if (method == "apikey" || method == "anthropicapikey" || method == "anthropicauthtoken") return "Anthropic API key";
  if (const json::string* tier = lenient::text_of(answer, "subscriptionType"); tier != nullptr && !tier->empty())
    return "Claude " + quota::claude::tier_label(*tier);
  return std::nullopt;
}

AgentAuthStatus claude_status(const json::object& answer) {
  // Requires a boolean "loggedIn"; parse_auth checks this before calling.
  if (!answer.at("loggedIn").get_bool()) return {AgentAuthState::unauthenticated};
  return {AgentAuthState::authenticated, claude_label(answer), email_at(answer, "email")};
}

AgentAuthStatus sentence_status(std::string_view text) {
  // Refusals are searched first because "not logged in" also contains "logged in".
  const std::string lower = ascii_lower(text);
  for (const std::string_view refusal : {"not logged in", "not authenticated", "unable to fetch user details"})
    if (lower.find(refusal) != std::string::npos) return {AgentAuthState::unauthenticated};
  constexpr std::string_view logged_in = "logged in";
  const std::size_t at = lower.find(logged_in);
  if (at == std::string::npos) return {AgentAuthState::unknown};
  AgentAuthStatus status{AgentAuthState::authenticated};
  const std::string_view rest = base::trim(text.substr(at + logged_in.size()));
  // substr clamps, so a rest shorter than three characters simply fails the comparison.
  if (ascii_lower(rest.substr(0, 3)) == "as ") {
    const auto words = base::words(rest.substr(3));
    if (!words.empty()) status.email = email(words.front());
  }
  return status;
}

}  // namespace

std::optional<std::string> version_word(std::string_view answer) {
  // Example: "claude 1.2.3 (Claude Code)" gives "1.2.3". A word like "v1.2" is skipped because it
  // does not start with a digit.
  for (const auto word : base::words(answer))
    if (word.front() >= '0' && word.front() <= '9') return std::string(word);
  return std::nullopt;
}

bool runs_cursor_agent(const model::AgentInstance& instance) {
  // An executable, when set, decides alone; ends_with matches a full path such as
  // "/usr/local/bin/cursor-agent".
  if (instance.executable) return instance.executable->ends_with(cursor_agent);
  return !instance.acp_command.empty() && instance.acp_command.front().ends_with(cursor_agent);
}

std::optional<std::string> auth_command(const model::AgentInstance& instance, std::string_view program) {
  switch (instance.harness) {
    case model::AgentHarness::claude:
      return shell_quote(program) + " auth status 2>&1";
    case model::AgentHarness::codex:
      return shell_quote(program) + " login status 2>&1";
    case model::AgentHarness::acp:
      if (runs_cursor_agent(instance)) return shell_quote(program) + " status --format json 2>&1";
      return std::nullopt;
  }
  // Reached only for a harness value outside the listed cases.
  return std::nullopt;
}

std::string cursor_plan_command(std::string_view program) {
  // Error output is discarded so that only the JSON reaches cursor_plan.
  return shell_quote(program) + " about --format json 2>/dev/null";
}

AgentAuthStatus parse_auth(const std::optional<std::string>& output) {
  // No output means the command gave no answer, which is "unknown", not "signed out".
  if (!output) return {AgentAuthState::unknown};
  const std::string_view text = base::trim(*output);
  const auto value = parse_json(text);
  if (!value) return sentence_status(text);
  // Valid JSON of any other shape, such as an array or a number, is "unknown" and is never matched
  // as a sentence.
  if (const json::object* answer = value->if_object()) {
    if (answer->contains("isAuthenticated")) return cursor_status(*answer);
    if (answer->contains("loggedIn") && answer->at("loggedIn").is_bool()) return claude_status(*answer);
  }
  return {AgentAuthState::unknown};
}

std::optional<AgentAuthStatus> codex_account(const json::value& answer) {
  const json::object* object = answer.if_object();
  if (object == nullptr) return std::nullopt;
  const json::value* requires_auth = object->if_contains("requiresOpenaiAuth");
  // A missing or non-boolean "requiresOpenaiAuth" means the answer is not an account answer at
  // all.
  if (requires_auth == nullptr || !requires_auth->is_bool()) return std::nullopt;
  const json::value* account_value = object->if_contains("account");
  const json::object* account = account_value != nullptr ? account_value->if_object() : nullptr;
  // Without an account object, the state is "signed out" only when the server says authentication
  // is required; otherwise it is "unknown".
  if (account == nullptr)
    return AgentAuthStatus{requires_auth->get_bool() ? AgentAuthState::unauthenticated : AgentAuthState::unknown};

  AgentAuthStatus status{AgentAuthState::authenticated, std::nullopt, email_at(*account, "email")};
  const json::string* type = lenient::text_of(*account, "type");
  // An unrecognised or missing type still counts as signed in, only without a label.
  if (type == nullptr) return status;
  if (*type == "apiKey") {
    status.label = "OpenAI API key";
  } else if (*type == "amazonBedrock") {
    status.label = "Amazon Bedrock";
  } else if (*type == "chatgpt") {
    const json::string* plan = lenient::text_of(*account, "planType");
    if (plan != nullptr && !plan->empty() && *plan != "unknown") status.label = "ChatGPT " + quota::codex::plan_label(*plan);
  }
  return status;
}

std::optional<std::string> cursor_plan(std::string_view output) {
  const auto value = parse_json(base::trim(output));
  if (!value || !value->is_object()) return std::nullopt;
  const json::string* tier = lenient::text_of(value->get_object(), "subscriptionTier");
  // A missing tier, or one of only white space, gives no plan.
  if (tier == nullptr || base::is_blank(*tier)) return std::nullopt;
  return "Cursor " + quota::oauth::title_case(base::trim(*tier));
}

std::optional<std::string> email(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  // Only a shape check: "a@b" passes, while anything containing white space fails.
  if (trimmed.find('@') == std::string_view::npos || base::has_white_space(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace agent::instances
