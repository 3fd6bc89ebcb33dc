#pragma once

// A row found outside a command: provider output, lost work, a hand-off delivered, a checkpoint
// taken. It is never decided on; the engine turns it into an event of its own and commits it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::contract {

struct Observation {
  DomainEventBody body;
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;

  // A row of the thread itself, tied to no run.
  static Observation thread_level(DomainEventBody body) {
    return Observation{std::move(body), std::nullopt, std::nullopt};
  }
  // A row of the run: its id and its root node.
  static Observation in_run(const Run& run, DomainEventBody body) {
    return Observation{std::move(body), run.id, run.root_node_id};
  }

  bool operator==(const Observation&) const = default;
};

// The event of an observation: a fresh random event id, the observation's run and node, no driver and
// no provider instance, `at` as its time, the body unchanged.
DomainEvent observed(std::string_view thread_id, const Observation& observation, time::DateTimeUtc at);

}  // namespace agent::engine::contract
