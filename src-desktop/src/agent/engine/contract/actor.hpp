#pragma once

// Who made a record, where it came from, and who speaks in a message. These stand apart from
// message.hpp because threads, subagents, context transfers and the thread-list row carry them too.

#include <array>
#include <cstdint>
#include <string_view>

#include "model/json/declare.hpp"

namespace agent::engine::contract {

// The speaker of a message in the conversation.
enum class MessageRole : std::uint8_t { user, assistant, system };

// Who created a record.
enum class Actor : std::uint8_t { user, agent, system };

// Where a record was created.
enum class CreationSource : std::uint8_t { web, provider, server };

}  // namespace agent::engine::contract

// Read and written out of line: the tables live in actor_codec.hpp, the reader and
// writer are built once, in actor.cpp.
JSON_CODEC(agent::engine::contract::MessageRole, enumeration, "MessageRole");
JSON_CODEC(agent::engine::contract::Actor, enumeration, "Actor");
JSON_CODEC(agent::engine::contract::CreationSource, enumeration, "CreationSource");

