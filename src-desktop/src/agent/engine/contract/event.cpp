/*
 * Builds, from the tables in event_codec.hpp, the reader and writer of an event and its body, and
 * wraps them in the four free functions event.hpp declares. It also defines the event's special
 * members and the three vector instantiations that the header's extern declarations point every
 * other unit at, so the copying of the thirty-way body is compiled here and in event_body.cpp
 * only.
 */
#include "agent/engine/contract/event.hpp"

#include "agent/engine/contract/event_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers event.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::DomainEventBody);
JSON_CODEC_BUILD(agent::engine::contract::DomainEvent);

namespace agent::engine::contract {

// The body is flattened into the event, so its "type" word and "payload" sit in the event's own
// object, after "occurredAt" and any optional ids that are present.
std::string to_json(const DomainEvent& event) { return json::write(event); }
void append_json(std::string& out, const DomainEvent& event) { json::write_to(out, event); }
boost::json::value to_json_value(const DomainEvent& event) { return json::to_value(event); }

std::expected<DomainEvent, json::Error> read_domain_event(std::string_view text) {
  return json::read<DomainEvent>(text);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only (the body's in event_body.cpp) ----------------------------

namespace agent::engine::contract {

DomainEvent::DomainEvent() = default;
DomainEvent::DomainEvent(const DomainEvent&) = default;
DomainEvent::DomainEvent(DomainEvent&&) noexcept = default;
DomainEvent& DomainEvent::operator=(const DomainEvent&) = default;
DomainEvent& DomainEvent::operator=(DomainEvent&&) noexcept = default;
DomainEvent::~DomainEvent() = default;
bool DomainEvent::operator==(const DomainEvent&) const = default;

}  // namespace agent::engine::contract

template class std::vector<agent::engine::contract::DomainEventBody>;
template class std::vector<agent::engine::contract::DomainEvent>;
template class std::vector<agent::engine::contract::StoredEvent>;

// A valueless body's index() is variant_npos, which lies past the count; index 26, for instance,
// gives "turn-item.updated".
std::string_view agent::engine::contract::DomainEventBody::type_name() const noexcept {
  // A body left valueless by a throwing assignment has no kind.
  return index() < domain_event_type_count ? json::Union<DomainEventBody>::words[index()] : std::string_view{};
}
