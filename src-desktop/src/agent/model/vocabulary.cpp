/*
 * Defines ItemBody's and AgentEvent's special members and equality as defaults in one unit. It
 * also explicitly instantiates std::vector of AgentEvent, which the header's extern template
 * declaration stops other units from instantiating on their own.
 */
#include "agent/model/vocabulary.hpp"

namespace agent::model {

ItemBody::ItemBody() = default;
ItemBody::ItemBody(const ItemBody&) = default;
ItemBody::ItemBody(ItemBody&&) noexcept = default;
ItemBody& ItemBody::operator=(const ItemBody&) = default;
ItemBody& ItemBody::operator=(ItemBody&&) noexcept = default;
ItemBody::~ItemBody() = default;
bool ItemBody::operator==(const ItemBody&) const = default;

AgentEvent::AgentEvent() = default;
AgentEvent::AgentEvent(const AgentEvent&) = default;
AgentEvent::AgentEvent(AgentEvent&&) noexcept = default;
AgentEvent& AgentEvent::operator=(const AgentEvent&) = default;
AgentEvent& AgentEvent::operator=(AgentEvent&&) noexcept = default;
AgentEvent::~AgentEvent() = default;
bool AgentEvent::operator==(const AgentEvent&) const = default;

}  // namespace agent::model

template class std::vector<agent::model::AgentEvent>;
