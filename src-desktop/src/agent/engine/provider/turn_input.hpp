#pragma once

// What a turn hands the agent, built from the engine's records: the agent's model selection, the
// user's text as provider input (context records rendered, saved attachments named), the runtime
// mode in the agent's vocabulary, and the note sent when the pull-request target cannot be read.
// Pure, so the turn start and steering share it and tests check it without a session.

#include <string>
#include <string_view>

#include "agent/attachments/attachments.hpp"
#include "agent/engine/contract/message_context.hpp"
#include "agent/engine/contract/mode.hpp"
#include "agent/model/models.hpp"

namespace agent::engine::provider {

// Sent in place of the pull-request target note when it cannot be built.
inline constexpr std::string_view request_target_fallback =
    "<vantrel_request_target>The saved PR target could not be read. Before creating a PR, ask for its base "
    "unless the user has explicitly specified one.</vantrel_request_target>\n\n";

// The model text copied; each option as id -> text ("true"/"false" for a boolean), the later of two
// equal ids winning.
model::ModelSelection model_selection(const contract::ModelSelection& selection);

model::RuntimeMode runtime_mode(contract::RuntimeMode mode) noexcept;

// The text with its context records rendered, followed by a line for each saved attachment the
// rendered records do not already describe.
std::string provider_input(std::string_view text, const contract::MessageContext* context,
                           const agent::attachments::TurnAttachments& loaded);

}  // namespace agent::engine::provider
