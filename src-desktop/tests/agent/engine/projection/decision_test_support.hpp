#pragma once

// Runs one decision step on a projection the way the engine would: a fresh draft for the command,
// the step, and when it is accepted the decided events folded into the projection.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/decide/decision.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/projection/projection_test_support.hpp"

namespace projection_test {

template <class Command, class Step>
std::expected<agent::engine::decide::Decision, std::string> decide_and_fold(ThreadProjection& p, const Command& c,
                                                                           Step step, DateTimeUtc when) {
  agent::engine::decide::Draft draft(c.command_id, c.thread_id, when);
  auto outcome = step(p, c, draft);
  if (!outcome) return std::unexpected(agent::engine::decide::message(outcome.error()));
  agent::engine::decide::Decision decision = std::move(draft).finish();
  std::optional<ThreadProjection> folded = p;
  for (const auto& e : decision.events) agent::engine::projection::apply(folded, e);
  p = std::move(*folded);
  return decision;
}

}  // namespace projection_test
