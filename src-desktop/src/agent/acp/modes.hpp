#pragma once

// How an Agent Client Protocol agent's permission modes and models are read from its answers and
// chosen for the application's runtime mode. The agent reports both in its session/new and
// session/load answers, in answers to model changes and in config_option_update notifications:
// through "modes", through a "configOptions" entry of category "model", or through the older
// "models" object. AcpState::absorb_session (defined here) keeps the latest report.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "agent/model/models.hpp"

namespace agent::acp {

class AcpState;

// The agent's mode ids for a runtime mode, most preferred first.
std::span<const std::string_view> mode_candidates(model::RuntimeMode mode);

// The current model id of an answer or update: the first model option's "currentValue", else
// models.currentModelId; none when neither is a text.
std::optional<std::string> current_model(const boost::json::value& answer);

// What apply_mode must do for a runtime mode, given the agent's modes.
struct ModeChoice {
  enum class Kind : std::uint8_t {
    no_modes,         // the agent reported no modes: only store the runtime mode
    no_match,         // none of the candidates is offered: tell the user the agent's mode
    already_current,  // the chosen mode is in force: send nothing
    switch_to,        // send session/set_mode with `mode_id`
  };
  Kind kind = Kind::no_modes;
  std::string mode_id;  // switch_to and already_current: the chosen id; no_match: the current one
  bool operator==(const ModeChoice&) const = default;
};
ModeChoice choose_mode(const AcpState& state, model::RuntimeMode mode);

}  // namespace agent::acp
