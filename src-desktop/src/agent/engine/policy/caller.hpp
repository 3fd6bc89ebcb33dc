#pragma once

// Who issued an engine command. It is passed with every dispatch as a plain argument: the chat
// commands pass Window (or Remote when the remote access server routes them), the application's own
// tasks pass Internal. Window and Remote are treated alike; a few commands are Internal's alone
// (policy/allow.hpp).

#include <cstdint>
#include <string_view>

namespace agent::engine::policy {

enum class Caller : std::uint8_t {
  Window,    // the desktop window; the default when nothing else is known
  Remote,    // a browser connected through remote access
  Internal,  // the application itself: engine tasks, the provider runtime, the links server for agents
};

constexpr std::string_view name(Caller caller) noexcept {
  switch (caller) {
    case Caller::Window: return "window";
    case Caller::Remote: return "remote";
    case Caller::Internal: return "internal";
  }
  return "window";
}

}  // namespace agent::engine::policy
