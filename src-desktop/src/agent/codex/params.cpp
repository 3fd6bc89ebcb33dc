/*
 * Builds the JSON parameters the adapter sends to the app server and reads the answers that settle
 * a session's model or classify a failed turn start. Thread and turn starts take their permission
 * fields from the same mode_policy row, so the two always agree for a given mode. The model and
 * options of a ModelSelection feed service_tier, "model" and "effort", and are read through the
 * option lookup. effective_selection lays the thread start's answer over the requested selection,
 * and completed_selection then fills a turn's gaps from the session's selection. Every function
 * works only on values and keeps no state between calls.
 */
#include "agent/codex/params.hpp"

#include "agent/usage_limits/usage_limits.hpp"
#include "base/lenient_json.hpp"

namespace agent::codex {

namespace lenient = base::lenient;

namespace {

// Returns a pointer into the selection's option map, or null when the key is absent. The pointer
// is only valid while the selection lives and its options are not changed.
const std::string* option(const model::ModelSelection& selection, const std::string& key) {
  const auto found = selection.options.find(key);
  return found == selection.options.end() ? nullptr : &found->second;
}

}  // namespace

ModePolicy mode_policy(model::RuntimeMode mode) {
  switch (mode) {
    case model::RuntimeMode::approval_required:
      return {"untrusted", "read-only", "readOnly", "user"};
    case model::RuntimeMode::auto_accept_edits:
      return {"on-request", "workspace-write", "workspaceWrite", "user"};
    case model::RuntimeMode::auto_:
      return {"on-request", "workspace-write", "workspaceWrite", "auto_review"};
    case model::RuntimeMode::full_access:
      return {"never", "danger-full-access", "dangerFullAccess", "user"};
  }
  // Reached only for a value outside the four enumerators, such as a cast integer; it falls back
  // to the strictest row, the same as approval_required.
  return {"untrusted", "read-only", "readOnly", "user"};
}

std::string_view service_tier(const model::ModelSelection& selection) {
  const std::string* speed = option(selection, "speed");
  // The comparison is exact: {"speed": "fast"} gives "priority", while "Fast", any other text or a
  // missing option gives "default".
  return speed != nullptr && *speed == "fast" ? "priority" : "default";
}

boost::json::object initialize_params(std::string_view version) {
  return boost::json::object{
      {"clientInfo", {{"name", "vantrel"}, {"title", "Vantrel"}, {"version", version}}},
      {"capabilities", {{"experimentalApi", true}}},
  };
}

boost::json::object thread_start_params(std::string_view cwd, model::RuntimeMode mode,
                                        const model::ModelSelection& selection) {
  const ModePolicy policy = mode_policy(mode);
  boost::json::object params{
      {"cwd", cwd},
      {"approvalPolicy", policy.approval_policy},
      {"sandbox", policy.sandbox},
      {"approvalsReviewer", policy.approvals_reviewer},
      {"config", {{"tools.update_plan.enabled", true}}},
  };
  // An empty model leaves "model" out of the params, but "serviceTier" is sent in every case.
  if (!selection.model.empty()) params["model"] = selection.model;
  params["serviceTier"] = service_tier(selection);
  return params;
}

boost::json::array turn_input(std::string_view text, std::span<const attachments::TurnImage> images) {
  boost::json::array input;
  // An empty text adds no entry, so no text and no images give an empty input array.
  if (!text.empty()) input.push_back(boost::json::object{{"type", "text"}, {"text", text}});
  for (const attachments::TurnImage& image : images) {
    input.push_back(boost::json::object{{"type", "localImage"}, {"path", image.attachment.stored_path}});
  }
  return input;
}

boost::json::object turn_start_params(std::string_view thread_id, std::string_view text,
                                      std::span<const attachments::TurnImage> images, model::RuntimeMode mode,
                                      const model::ModelSelection& selection, std::string_view standing_context) {
  const ModePolicy policy = mode_policy(mode);
  // The effort is looked up once and used twice: in the collaboration settings and as the
  // top-level "effort".
  const std::string* effort = option(selection, "effort");
  boost::json::object params{
      {"threadId", thread_id},
      {"input", turn_input(text, images)},
      {"approvalPolicy", policy.approval_policy},
      {"approvalsReviewer", policy.approvals_reviewer},
      {"sandboxPolicy", {{"type", policy.sandbox_policy}}},
  };
  // "collaborationMode" is added only when a model is named. Its reasoning_effort is JSON null
  // when there is no effort option, and developer_instructions is always null.
  if (!selection.model.empty()) {
    params["model"] = selection.model;
    boost::json::object settings{
        {"model", selection.model},
        {"reasoning_effort", effort != nullptr ? boost::json::value(*effort) : boost::json::value(nullptr)},
        {"developer_instructions", nullptr},
    };
    params["collaborationMode"] = boost::json::object{{"mode", "default"}, {"settings", std::move(settings)}};
  }
  params["serviceTier"] = service_tier(selection);
  // This is independent of the model, so an effort is sent even when no model is named.
  if (effort != nullptr) params["effort"] = *effort;
  // Context goes in under a single fixed key as an application-kind value; an empty text leaves
  // "additionalContext" out.
  if (!standing_context.empty()) {
    params["additionalContext"] =
        boost::json::object{{"vantrel", {{"kind", "application"}, {"value", standing_context}}}};
  }
  return params;
}

boost::json::object turn_steer_params(std::string_view thread_id, std::string_view expected_turn_id,
                                      std::string_view text, std::span<const attachments::TurnImage> images) {
  return boost::json::object{
      {"threadId", thread_id},
      {"expectedTurnId", expected_turn_id},
      {"input", turn_input(text, images)},
  };
}

boost::json::object turn_interrupt_params(std::string_view thread_id, std::string_view turn_id) {
  return boost::json::object{{"threadId", thread_id}, {"turnId", turn_id}};
}

boost::json::object rename_params(std::string_view thread_id, std::string_view name) {
  return boost::json::object{{"threadId", thread_id}, {"name", name}};
}

model::ModelSelection effective_selection(model::ModelSelection requested, const boost::json::value& thread_result) {
  // Only text values override, so a missing or non-text field keeps the request's value. For
  // example, requested {model "a", effort "low"} and answer {"model": "b"} give {model "b", effort
  // "low"}.
  if (std::optional<std::string> model = lenient::text(lenient::member(thread_result, "model"))) {
    requested.model = std::move(*model);
  }
  if (std::optional<std::string> effort = lenient::text(lenient::member(thread_result, "reasoningEffort"))) {
    // This replaces any effort the request carried.
    requested.options["effort"] = std::move(*effort);
  }
  return requested;
}

model::ModelSelection completed_selection(model::ModelSelection turn, const model::ModelSelection& session) {
  // A turn that has its own effort keeps it, even when the session's effort differs.
  if (turn.model.empty()) turn.model = session.model;
  if (!turn.options.contains("effort")) {
    if (const std::string* effort = option(session, "effort")) turn.options["effort"] = *effort;
  }
  return turn;
}

bool is_sign_in_error(const boost::json::value& error) {
  const boost::json::value* info = lenient::member(error, "codexErrorInfo");
  // First the plain-text form is checked. Then the object form, where each member value is tested
  // for an integer "httpStatusCode" of 401; for example, {"codexErrorInfo": {"x":
  // {"httpStatusCode": 401}}} is true.
  if (lenient::is_text(info, "unauthorized")) return true;
  const boost::json::object* kinds = lenient::as_object(info);
  // A missing, numeric or other-text "codexErrorInfo" is not a sign-in error.
  if (kinds == nullptr) return false;
  for (const auto& kind : *kinds) {
    if (lenient::is_integer(lenient::member(kind.value(), "httpStatusCode"), 401)) return true;
  }
  return false;
}

std::optional<engine::contract::ProviderFailure> turn_start_failure(const std::string& message,
                                                                    const boost::json::value& data,
                                                                    const boost::json::value& rate_limits) {
  using engine::contract::ProviderFailure;
  using engine::contract::ProviderFailureClass;
  // Sign-in is checked before usage limits, so data that matches both is reported as
  // sign-in_required and is not retryable.
  if (is_sign_in_error(data)) {
    return ProviderFailure{.class_ = ProviderFailureClass::provider_error,
                           .message = message,
                           .code = "sign_in_required",
                           .retryable = false,
                           .reset_at = std::nullopt};
  }
  // The reset time comes from the session's rate-limit snapshot, not from the error data.
  if (usage_limits::codex_is_limited(data)) {
    return ProviderFailure{.class_ = ProviderFailureClass::usage_limit,
                           .message = message,
                           .code = std::nullopt,
                           .retryable = true,
                           .reset_at = usage_limits::codex_reset(rate_limits)};
  }
  // Any other failure leaves nothing for the runtime to classify.
  return std::nullopt;
}

}  // namespace agent::codex
