/*
 * Translates the engine's contract types into the agent's model types, and builds the text the
 * agent reads from a message's text, context records and loaded attachments. Each function depends
 * only on its arguments.
 */
#include "agent/engine/provider/turn_input.hpp"

#include <set>
#include <vector>

#include "agent/engine/context/context.hpp"

namespace agent::engine::provider {

model::ModelSelection model_selection(const contract::ModelSelection& selection) {
  model::ModelSelection out;
  out.model = selection.model;
  for (const contract::OptionSelection& option : selection.options) {
    const auto* text = std::get_if<std::string>(&option.value);
    // A value that is not a string is read as a bool; std::get throws if it is neither. Plain
    // assignment means a repeated id keeps its last value: options a="x" then a=true leave
    // a="true".
    out.options[option.id] = text != nullptr ? *text : (std::get<bool>(option.value) ? "true" : "false");
  }
  return out;
}

model::RuntimeMode runtime_mode(contract::RuntimeMode mode) noexcept {
  switch (mode) {
    case contract::RuntimeMode::approval_required: return model::RuntimeMode::approval_required;
    case contract::RuntimeMode::auto_accept_edits: return model::RuntimeMode::auto_accept_edits;
    case contract::RuntimeMode::auto_: return model::RuntimeMode::auto_;
    case contract::RuntimeMode::full_access: return model::RuntimeMode::full_access;
  }
  // Reached only for a value outside the listed enumerators, which falls back to the most
  // restrictive mode.
  return model::RuntimeMode::approval_required;
}

std::string provider_input(std::string_view text, const contract::MessageContext* context,
                           const agent::attachments::TurnAttachments& loaded) {
  // The stored paths let the context projection recognise records that already describe a saved
  // attachment.
  std::vector<std::string> saved_paths;
  for (const model::Attachment& attachment : loaded.attachments) saved_paths.push_back(attachment.stored_path);
  const context::Projection projected =
      context::project(text, context != nullptr ? &context->records : nullptr, saved_paths);
  // The ids the rendered records cover are skipped, so provider_text_without adds lines only for
  // the remaining attachments.
  const std::set<std::string, std::less<>> skip(projected.attachment_ids.begin(), projected.attachment_ids.end());
  return loaded.provider_text_without(projected.text, skip);
}

}  // namespace agent::engine::provider
