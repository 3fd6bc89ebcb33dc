// The special members of an event's body, a variant of the thirty payload records: copying,
// moving, destroying and comparing it visit every alternative, which makes these few lines the
// bulk of the event's build. They have this unit to themselves, apart from the event's codec.

#include "agent/engine/contract/event.hpp"

namespace agent::engine::contract {

DomainEventBody::DomainEventBody() = default;
DomainEventBody::DomainEventBody(const DomainEventBody&) = default;
DomainEventBody::DomainEventBody(DomainEventBody&&) noexcept = default;
DomainEventBody& DomainEventBody::operator=(const DomainEventBody&) = default;
DomainEventBody& DomainEventBody::operator=(DomainEventBody&&) noexcept = default;
DomainEventBody::~DomainEventBody() = default;
bool DomainEventBody::operator==(const DomainEventBody&) const = default;

}  // namespace agent::engine::contract
