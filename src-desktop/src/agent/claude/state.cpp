/*
 * Implements ClaudeState's clock reads and id generation, defines the Translated special members,
 * and instantiates detail::emit once for each event kind the translators append. Turn and request
 * ids combine the state's creation time with atomic counters that start at 1, so ids are distinct
 * within one state and differ between states created in different milliseconds.
 */
#include "agent/claude/state.hpp"

#include <fmt/format.h>

#include "agent/claude/translate_parts.hpp"
#include "base/clock.hpp"
#include "base/epoch.hpp"

namespace agent::claude {

// Uses the process-wide system clock; tests pass their own clock to the other constructor.
ClaudeState::ClaudeState(std::string cwd) : ClaudeState(std::move(cwd), base::SystemClock::instance()) {}

// created_at_ms is read once here and fixes the prefix of every turn and request id this state
// hands out.
ClaudeState::ClaudeState(std::string cwd, const base::Clock& clock)
    : clock(clock), cwd(std::move(cwd)), created_at_ms(base::epoch_ms(clock.system_now())) {}

ClaudeState::~ClaudeState() = default;

// Copies the id under the turn lock, so the caller holds no lock once this returns.
std::optional<std::string> ClaudeState::active_turn() const {
  return turn.with([](const TurnTracker& t) { return t.active; });
}

std::uint64_t ClaudeState::now_ms() const { return base::epoch_ms(clock.system_now()); }

// fetch_add returns the value before the increment, so with created_at_ms 5000 the first call
// gives "claude-5000-turn-1" and the next "claude-5000-turn-2", also when called from several
// threads.
std::string ClaudeState::next_turn_id() {
  return fmt::format("claude-{}-turn-{}", created_at_ms, next_turn.fetch_add(1));
}

// Uses its own counter, so request numbers run independently of turn numbers: "claude-5000-req-1"
// can coexist with "claude-5000-turn-3".
std::string ClaudeState::next_request_id() {
  return fmt::format("claude-{}-req-{}", created_at_ms, next_request.fetch_add(1));
}

// Defaulted in this file, next to the explicit vector instantiation at its end, rather than inline
// in the header.
Translated::Translated(const Translated&) = default;
Translated::Translated(Translated&&) noexcept = default;
Translated& Translated::operator=(const Translated&) = default;
Translated& Translated::operator=(Translated&&) noexcept = default;
Translated::~Translated() = default;

namespace detail {

// Wraps one event in AgentEvent and appends it, keeping the order in which a translator produced
// its events.
template <class E>
void emit(std::vector<Translated>& out, E event) {
  out.emplace_back(model::AgentEvent(std::move(event)));
}

// Explicit instantiations that make emit available to other translation units for these event
// types.
template void emit(std::vector<Translated>&, model::AgentEvent::SessionInfo);
template void emit(std::vector<Translated>&, model::AgentEvent::ThreadStatus);
template void emit(std::vector<Translated>&, model::AgentEvent::TokenUsageUpdated);
template void emit(std::vector<Translated>&, model::AgentEvent::ModelSelected);
template void emit(std::vector<Translated>&, model::AgentEvent::TurnStarted);
template void emit(std::vector<Translated>&, model::AgentEvent::TurnEnded);
template void emit(std::vector<Translated>&, model::AgentEvent::PlanUpdated);
template void emit(std::vector<Translated>&, model::AgentEvent::ItemStarted);
template void emit(std::vector<Translated>&, model::AgentEvent::ItemUpdated);
template void emit(std::vector<Translated>&, model::AgentEvent::ItemCompleted);
template void emit(std::vector<Translated>&, model::AgentEvent::TextDelta);
template void emit(std::vector<Translated>&, model::AgentEvent::SubagentStarted);
template void emit(std::vector<Translated>&, model::AgentEvent::SubagentUpdated);
template void emit(std::vector<Translated>&, model::AgentEvent::RateLimits);
template void emit(std::vector<Translated>&, model::AgentEvent::Notice);
template void emit(std::vector<Translated>&, model::AgentEvent::UsageLimitReached);
template void emit(std::vector<Translated>&, model::AgentEvent::SignInRequired);

}  // namespace detail

}  // namespace agent::claude

// Pairs with the extern template declaration in state.hpp, so std::vector<Translated> is
// instantiated in this translation unit.
template class std::vector<agent::claude::Translated>;
