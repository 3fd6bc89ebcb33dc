#pragma once

// The child thread of a subagent: inside one commit of the parent, the rows of one child (its record,
// root node, prompt and result messages, the provider output routed to it, and its closing rows once
// the subagent has ended), made into events and folded into the child's projection slot.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/contract/message.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::children {

// The child's events, in order; `child` holds the child's state after them (the child is created
// there when the subagent record names it and the slot is empty). Routed rows for a child that neither
// exists nor is created are dropped.
std::vector<contract::DomainEvent> commit(const contract::ThreadProjection& parent, std::string_view child_id,
                                          const std::optional<contract::Subagent>& subagent,
                                          const std::vector<contract::DomainEventBody>& routed,
                                          std::optional<contract::ThreadProjection>& child, time::DateTimeUtc now);

// "node:thread:<child id>:root", open or closed as the subagent is.
contract::ExecutionNode root_node(std::string_view child_id, const contract::Subagent& subagent,
                                  time::DateTimeUtc now);

// The prompt ("prompt", user) or result ("result", assistant) message and its turn item.
struct MessageRows {
  contract::ConversationMessage message;
  contract::TurnItem item;
};
MessageRows message_rows(const contract::ThreadProjection& child, std::string_view label, contract::MessageRole role,
                         std::optional<std::string_view> sender, std::string_view text, time::DateTimeUtc first,
                         time::DateTimeUtc second);

// The title of a new child: the first of progress, title and prompt that is not blank, cut to 72
// characters; else "<parent title> subagent <n>".
std::string child_title(const contract::ThreadProjection& parent, const contract::Subagent& subagent);

}  // namespace agent::engine::children
