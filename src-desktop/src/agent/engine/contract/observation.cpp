/*
 * Turns an observation into a domain event by copying its body, run and node and adding a fresh
 * event id, the thread id and the given time.
 */
#include "agent/engine/contract/observation.hpp"

#include "agent/engine/ids.hpp"

namespace agent::engine::contract {

DomainEvent observed(std::string_view thread_id, const Observation& observation, time::DateTimeUtc at) {
  DomainEvent event;
  event.id = ids::observed_event();
  event.thread_id = std::string(thread_id);
  event.run_id = observation.run_id;
  event.node_id = observation.node_id;
  event.occurred_at = at;
  event.body = observation.body;
  return event;
}

}  // namespace agent::engine::contract
