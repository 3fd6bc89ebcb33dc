#include "agent/engine/contract/event.hpp"

#include "model/json/codec.hpp"

namespace agent::engine::contract {

std::string to_json(const DomainEvent& event) { return json::write(event); }
void append_json(std::string& out, const DomainEvent& event) { json::write_to(out, event); }
boost::json::value to_json_value(const DomainEvent& event) { return json::to_value(event); }

std::expected<DomainEvent, json::Error> read_domain_event(std::string_view text) {
  return json::read<DomainEvent>(text);
}

}  // namespace agent::engine::contract
