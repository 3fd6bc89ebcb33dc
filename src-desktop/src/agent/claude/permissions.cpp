/*
 * Turns the program's control requests into an immediate answer or into a request shown to the
 * user, and turns a user's response into the permission answer the program reads. Hook callbacks
 * get an empty success, and other non-permission subtypes get an error. Some tools are allowed at
 * once depending on the mode. Any other prompt is stored as a PendingPermission under a fresh id,
 * and that id is used for the request emitted to the user. withdraw_permission drops a stored
 * prompt by the program's request id, and encode_permission builds the reply from a tool, its
 * input, its suggestions and the response. Questions are checked for secrets by phrase and token
 * matching.
 */
#include "agent/claude/permissions.hpp"

#include <array>
#include <utility>

#include <boost/json/array.hpp>

#include "agent/adapter/shown_text.hpp"
#include "agent/claude/tool_items.hpp"
#include "base/lenient_json.hpp"
#include "os/log.hpp"

namespace agent::claude {

namespace lenient = base::lenient;

namespace {

using model::RequestDecision;

// Phrases match anywhere in the lowered text, so "token" also matches "tokens" and "secret"
// matches "secretary".
constexpr std::array<std::string_view, 22> secret_phrases{
    "password",   "passphrase",  "passcode",      "secret",       "token", "api key",  "apikey", "api_key",
    "access key", "credential",  "private key",   "bearer",       "client secret", "mot de passe", "jeton",
    "clé api",    "cle api",     "clé d'api",     "identifiant",  "contraseña",    "passwort",     "kennwort"};
// Tokens must equal a whole run of ASCII letters and digits, with case kept, so "PIN" matches in
// "Your PIN?" but not in "pin" or "PINE".
constexpr std::array<std::string_view, 6> secret_tokens{"TOTP", "PAT", "OTP", "2FA", "PIN", "SSN"};

// Lower case for ASCII and for the capitals of Latin-1 (two-byte forms C3 80 to C3 9E, but not the
// multiplication sign), which is what the phrases above need.
std::string lowered(std::string_view s) {
  // Example: "CLÉ API", with É as C3 89, becomes "clé api", with é as C3 A9, which matches a
  // phrase. Every other byte at or above 0x80 is copied unchanged.
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
      // The second byte is skipped even when unchanged, so it is never examined as a lead byte
      // itself.
      ++i;
    }
  }
  return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The tools whose prompts are answered without asking.
bool allowed_at_once(std::string_view tool, model::RuntimeMode mode) {
  // In full access every tool except the question tool is allowed without asking; in other modes
  // only the two render and preview tools are.
  if (mode == model::RuntimeMode::full_access) return tool != "AskUserQuestion";
  return tool == "mcp__vantrel__html_render" || tool == "mcp__vantrel__html_preview";
}

// Each question's id is its own text, so two questions with the same text share one id. A custom
// answer is permitted for every question.
std::vector<model::UserInputQuestion> questions_of(const boost::json::value& input) {
  std::vector<model::UserInputQuestion> out;
  const auto* list = lenient::member(&input, "questions");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : list->get_array()) {
    model::UserInputQuestion q;
    q.header = lenient::text_or_empty(lenient::member(&element, "header"));
    q.question = lenient::text_or_empty(lenient::member(&element, "question"));
    q.id = q.question;  // the answers come back keyed by the question text
    if (const auto* options = lenient::member(&element, "options"); options != nullptr && options->is_array()) {
      for (const auto& option : options->get_array()) {
        q.options.push_back(model::UserInputOption{
            .label = lenient::text_or_empty(lenient::member(&option, "label")),
            .description = lenient::text(lenient::member(&option, "description")),
        });
      }
    }
    q.allow_custom_answer = true;
    q.multi_select = lenient::is_true(lenient::member(&element, "multiSelect"));
    q.is_secret = is_secret_question(q.header, q.question);
    out.push_back(std::move(q));
  }
  return out;
}

// The members of the request that explain a command prompt, when it has any.
std::optional<boost::json::value> command_context(const boost::json::object& req) {
  // Members that are absent or null are left out; with none left, there is no context.
  boost::json::object context;
  for (std::string_view key : {"permission_suggestions", "blocked_path", "tool_use_id", "title", "description"}) {
    if (const auto* v = req.if_contains(key); v != nullptr && !v->is_null()) context[key] = *v;
  }
  if (context.empty()) return std::nullopt;
  return boost::json::value(std::move(context));
}

// Shell tools use the input's cwd, or the session's when the input has none. Read uses file_path,
// then path, and otherwise an empty path. The question tool becomes blocking user input. Any other
// tool becomes a generic approval carrying the raw input.
model::RequestBody request_body(std::string_view tool, const boost::json::value& input,
                                const boost::json::object& req, const ClaudeState& state) {
  auto reason = lenient::text(req.if_contains("decision_reason"));
  if (tool == "Bash" || tool == "PowerShell") {
    auto cwd = lenient::text(lenient::member(&input, "cwd"));
    return model::CommandExecutionApproval{
        .command = lenient::text(lenient::member(&input, "command")),
        .cwd = cwd ? std::move(cwd) : std::optional<std::string>(state.cwd),
        .reason = std::move(reason),
        .context = command_context(req),
    };
  }
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit")
    return model::FileChangeApproval{.changes = file_changes(tool, input), .reason = std::move(reason)};
  if (tool == "Read") {
    auto path = lenient::text(lenient::member(&input, "file_path"));
    if (!path) path = lenient::text(lenient::member(&input, "path"));
    return model::FileReadApproval{.path = path.value_or(std::string()), .reason = std::move(reason)};
  }
  if (tool == "AskUserQuestion") return model::ToolUserInput{.questions = questions_of(input), .is_blocking = true};
  return model::ToolUseApproval{.tool = std::string(tool), .arguments = input, .reason = std::move(reason)};
}

bool has_secret_question(const model::RequestBody& body) {
  const auto* input = std::get_if<model::ToolUserInput>(&body);
  if (input == nullptr) return false;
  for (const auto& q : input->questions)
    if (q.is_secret) return true;
  return false;
}

// One answer as the text the program reads.
std::string answer_text(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ", ";
      out += e.is_string() ? std::string(e.get_string()) : adapter::compact(e);
      first = false;
    }
    return out;
  }
  return adapter::compact(v);
}

boost::json::object allow(boost::json::value input) {
  return boost::json::object{{"behavior", "allow"}, {"updatedInput", std::move(input)}};
}

}  // namespace

// Phrases are searched in the lowered text, while tokens are searched in the original case.
// Example: header "Login" with question "Enter your API key" contains "api key" once lowered;
// "Your PIN?" holds the run "PIN"; "Pinned tabs?" matches neither.
bool is_secret_question(std::string_view header, std::string_view question) {
  std::string t;
  t.reserve(header.size() + 1 + question.size());
  t.append(header).append(" ").append(question);

  const std::string low = lowered(t);
  for (std::string_view phrase : secret_phrases)
    if (low.find(phrase) != std::string::npos) return true;

  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && !is_ascii_alnum(t[i])) ++i;
    const std::size_t start = i;
    while (i < t.size() && is_ascii_alnum(t[i])) ++i;
    const std::string_view run = std::string_view(t).substr(start, i - start);
    for (std::string_view token : secret_tokens)
      if (run == token) return true;
  }
  return false;
}

// Copies each object suggestion with its destination set to "session"; elements that are not
// objects are dropped.
std::vector<boost::json::value> session_scoped(const boost::json::value& suggestions) {
  std::vector<boost::json::value> out;
  if (!suggestions.is_array()) return out;
  for (const auto& s : suggestions.get_array()) {
    if (!s.is_object()) continue;
    boost::json::object copy = s.get_object();
    copy["destination"] = "session";
    out.emplace_back(std::move(copy));
  }
  return out;
}

std::vector<Translated> translate_control_request(const boost::json::object& line, ClaudeState& state) {
  std::vector<Translated> out;
  const auto* id_value = line.if_contains("request_id");
  if (id_value == nullptr || !id_value->is_string()) {
    // The program's request ids are texts and its answer is matched by that text: a request
    // without one cannot be answered so that the program finds its answer, and answering it under
    // a made-up id would leave it waiting all the same. The subtype is ours to name, no content.
    const std::string_view subtype = lenient::is_text(lenient::member(line.if_contains("request"), "subtype"), "can_use_tool")
                                         ? "a permission prompt"
                                         : "a control request";
    os::logger("agent::claude")->warn("refused {} of the program that has no text request_id", subtype);
    return out;
  }
  std::string request_id(id_value->get_string());
  const auto* req_value = line.if_contains("request");
  const std::string subtype = lenient::text_or_empty(lenient::member(req_value, "subtype"));

  // Hook callbacks are acknowledged with an empty success object and no further work.
  if (subtype == "hook_callback") {
    out.emplace_back(Translated::ControlSuccess{std::move(request_id), boost::json::object()});
    return out;
  }
  // Only can_use_tool with an object request goes further; every other subtype is refused under
  // its own name.
  if (subtype != "can_use_tool" || req_value == nullptr || !req_value->is_object()) {
    out.emplace_back(Translated::ControlError{std::move(request_id), subtype + " is not supported by this client."});
    return out;
  }
  const auto& req = req_value->get_object();

  const std::string tool = lenient::text_or_empty(req.if_contains("tool_name"));
  boost::json::value input = lenient::copy_or_null(req.if_contains("input"));
  // The mode is read when the prompt arrives, so a later mode switch does not change prompts that
  // are already waiting.
  if (allowed_at_once(tool, state.mode.get())) {
    out.emplace_back(Translated::ControlSuccess{std::move(request_id), allow(std::move(input))});
    return out;
  }

  model::RequestBody body = request_body(tool, input, req, state);
  auto tool_use_id = lenient::text(req.if_contains("tool_use_id"));
  // A prompt is recorded as secret only when it carries a tool_use_id and at least one of its
  // questions is flagged secret.
  if (tool_use_id && has_secret_question(body)) state.secret_tool_uses.with([&](auto& s) { s.insert(*tool_use_id); });

  const auto* suggestions = req.if_contains("permission_suggestions");
  std::vector<model::RequestOption> options;
  // The session option is offered only for a non-empty suggestion array; encode_permission turns
  // it into session-scoped permissions.
  if (suggestions != nullptr && suggestions->is_array() && !suggestions->get_array().empty())
    options.push_back(model::RequestOption{.id = "suggested", .label = "Allow for this session"});

  // The user-facing id comes from state, not from the program's request_id; the record keeps the
  // program's id so the answer can be addressed to it.
  std::string id = state.next_request_id();
  state.permissions.with([&](auto& map) {
    map.insert_or_assign(id, PendingPermission{
                                 .request_id = std::move(request_id),
                                 .tool_name = tool,
                                 .tool_use_id = tool_use_id,
                                 .input = std::move(input),
                                 .suggestions = lenient::copy_or_null(suggestions),
                             });
  });
  out.emplace_back(adapter::IncomingRequest{
      .id = std::move(id),
      .options = std::move(options),
      .item_id = std::move(tool_use_id),
      .body = std::move(body),
      .blocking = true,
  });
  return out;
}

std::vector<Translated> withdraw_permission(const boost::json::object& line, ClaudeState& state) {
  std::vector<Translated> out;
  // Only a text id can name a prompt: those without one were never kept.
  const auto* id_value = line.if_contains("request_id");
  if (id_value == nullptr || !id_value->is_string()) return out;
  const std::string rid(id_value->get_string());
  // The records are keyed by the user-facing id, so finding the program's id takes a linear scan.
  // An unknown id emits nothing.
  std::optional<std::string> key = state.permissions.with([&](auto& map) -> std::optional<std::string> {
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second.request_id == rid) {
        std::string k = it->first;
        map.erase(it);
        return k;
      }
    }
    return std::nullopt;
  });
  if (key) out.emplace_back(Translated::RequestClosed{std::move(*key)});
  return out;
}

boost::json::object encode_permission(std::string_view tool, const boost::json::value& input,
                                      const boost::json::value& suggestions, const model::RequestResponse& response) {
  switch (response.decision) {
    case RequestDecision::allow:
      return allow(input);
    case RequestDecision::allow_for_session:
    // Both decisions add the suggestions as session permissions when there are any; without
    // suggestions they answer like a plain allow.
    case RequestDecision::option: {
      boost::json::object body = allow(input);
      auto scoped = session_scoped(suggestions);
      if (!scoped.empty()) body["updatedPermissions"] = boost::json::array(scoped.begin(), scoped.end());
      return body;
    }
    case RequestDecision::cancel:
      return boost::json::object{{"behavior", "deny"}, {"message", "The user cancelled the turn."}, {"interrupt", true}};
    case RequestDecision::answer: {
      // For any other tool, an answer allows with the response's updated input when one is
      // present, and otherwise with the original input.
      if (tool != "AskUserQuestion") return allow(response.updated_input ? *response.updated_input : input);
      // The answers replace any the input held; an input that is not an object cannot carry them, so
      // the program gets a fresh object with the answers alone.
      boost::json::object updated = input.is_object() ? input.get_object() : boost::json::object();
      boost::json::object answers;
      for (const auto& [question, value] : response.answers) answers[question] = answer_text(value);
      updated["answers"] = std::move(answers);
      return allow(std::move(updated));
    }
    // Deny and cleared, and any value not listed above, fall through to a plain deny carrying the
    // user's message or a default one.
    case RequestDecision::deny:
    case RequestDecision::cleared:
      break;
  }
  return boost::json::object{{"behavior", "deny"}, {"message", response.message.value_or("The user declined.")}};
}

}  // namespace agent::claude
