#pragma once

// Feeding JSON lines to the Claude translator in tests, with a clock that stands still.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude/state.hpp"
#include "agent/claude/translate.hpp"
#include "base/clock.hpp"

namespace agent::claude::testing {

// 2024-01-01T00:00:00Z in milliseconds: the manual clock's start.
inline constexpr std::uint64_t t0 = 1'704'067'200'000;

class Translator : public ::testing::Test {
 protected:
  std::vector<Translated> feed(std::string_view line) { return translate(boost::json::parse(line), state); }

  // A turn as the session opens it.
  void open_turn(std::string id = "turn-1") {
    state.turn.with([&](TurnTracker& t) {
      t.active = std::move(id);
      t.started_at_ms = t0 - 5000;
      t.interrupted = false;
    });
  }

  base::ManualClock clock;
  ClaudeState state{"/work/tree", clock};
};

// The names of the outputs, in order: the event's variant name for events, else the kind of output.
inline std::vector<std::string> names(const std::vector<Translated>& out) {
  static constexpr std::array<const char*, 22> events{
      "SessionInfo",     "Reserved1",      "Reserved2",      "ThreadStatus",      "TitleChanged",   "TokenUsageUpdated",
      "ModelSelected",   "TurnStarted",    "TurnEnded",      "PlanUpdated",       "DiffUpdated",    "ItemStarted",
      "ItemUpdated",     "ItemCompleted",  "TextDelta",      "SubagentStarted",   "SubagentUpdated", "RateLimits",
      "Notice",          "UsageLimitReached", "SignInRequired", "Error"};
  static constexpr std::array<const char*, 6> kinds{"Event",         "Request",        "RequestClosed",
                                                    "ControlAnswer", "ControlSuccess", "ControlError"};
  std::vector<std::string> out_names;
  for (const auto& t : out) {
    if (const auto* e = std::get_if<model::AgentEvent>(&t)) {
      out_names.emplace_back(events[e->index()]);
    } else {
      out_names.emplace_back(kinds[t.index()]);
    }
  }
  return out_names;
}

// The event of kind E at position i (a test failure when it is something else).
template <class E>
const E& event(const std::vector<Translated>& out, std::size_t i) {
  static const E none{};
  if (i >= out.size()) {
    ADD_FAILURE() << "no output at " << i;
    return none;
  }
  const auto* e = std::get_if<model::AgentEvent>(&out[i]);
  const E* typed = e != nullptr ? std::get_if<E>(e) : nullptr;
  if (typed == nullptr) {
    ADD_FAILURE() << "output " << i << " is " << names(out)[i];
    return none;
  }
  return *typed;
}

template <class T>
const T& output(const std::vector<Translated>& out, std::size_t i) {
  static const T none{};
  const T* typed = i < out.size() ? std::get_if<T>(&out[i]) : nullptr;
  if (typed == nullptr) {
    ADD_FAILURE() << "output " << i << " is not the expected kind";
    return none;
  }
  return *typed;
}

using Names = std::vector<std::string>;

}  // namespace agent::claude::testing
