#pragma once

// Codex notifications turned into the adapter event vocabulary. The pump (pump.hpp) hands every
// notification except "serverRequest/resolved" to translate_notification and sends what it answers,
// in order, as the session's output.
//
// Agent JSON is read leniently: every member is optional and reads as a stated default when it is
// missing or of another type; a method outside the table gives no events. Besides answering events
// the translator keeps the session state's bookkeeping: the active turn, the rate-limit snapshot, and
// the file-change items that a later approval request or patch refers to.

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/vocabulary.hpp"

namespace agent::codex {

class PumpState;

// `now_ms` is the wall clock in milliseconds since 1970, used where Codex gives no time.
std::vector<model::AgentEvent> translate_notification(std::string_view method, const boost::json::value& params,
                                                      PumpState& state, std::uint64_t now_ms);

// The turn of a Codex turn object ("turn" of the params) with the given status.
model::Turn read_turn(const boost::json::value& turn, const PumpState& state, model::TurnStatus status,
                      std::uint64_t now_ms);

// One file change per member of a "changes" list with a text "path", in order.
std::vector<model::FileChange> read_file_changes(const boost::json::value& changes);

}  // namespace agent::codex
