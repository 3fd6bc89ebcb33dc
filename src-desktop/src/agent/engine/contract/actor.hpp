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

template <>
struct json::Enum<agent::engine::contract::MessageRole> {
  static constexpr std::string_view name = "MessageRole";
  static constexpr std::array<std::string_view, 3> words{"user", "assistant", "system"};
};

template <>
struct json::Enum<agent::engine::contract::Actor> {
  static constexpr std::string_view name = "Actor";
  static constexpr std::array<std::string_view, 3> words{"user", "agent", "system"};
};

template <>
struct json::Enum<agent::engine::contract::CreationSource> {
  static constexpr std::string_view name = "CreationSource";
  static constexpr std::array<std::string_view, 3> words{"web", "provider", "server"};
};
