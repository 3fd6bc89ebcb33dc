#pragma once

// The error of the agent layers (the connection to an agent program, the three adapters and their
// harness, the agent services, the provider runtime and the chat facade): a value, never thrown.
//
// A caller branches on its kind: a finished sentence, a code the window translates instead of a
// sentence, or a failure the agent program reported in its own structured form (which the engine
// records as the turn's failure, so that the window can say "usage limit" rather than repeat the
// text). Its message() is what a command answers; only the command layer turns it into text, and
// no layer below puts a code inside a sentence or passes the structured failure on a side channel.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/engine/contract/provider.hpp"

namespace agent {

class AgentError {
 public:
  enum class Kind {
    Message,   // a finished sentence: the layer's own, the agent's, storage's or the engine's
    Code,      // a lower-case code the window translates ("agent_queue_missing"); never a sentence
    Provider,  // the agent program refused the call; provider_failure() holds what it reported
  };

  static AgentError message_text(std::string text) { return {Kind::Message, std::move(text), std::nullopt}; }
  static AgentError code(std::string_view code) { return {Kind::Code, std::string(code), std::nullopt}; }
  // `text` is the sentence shown; `failure` what the engine records of it.
  static AgentError provider(std::string text, engine::contract::ProviderFailure failure) {
    return {Kind::Provider, std::move(text), std::move(failure)};
  }

  Kind kind() const noexcept { return kind_; }
  // The text the user sees: the sentence, or the code itself for the window to translate.
  const std::string& message() const noexcept { return text_; }
  // What the agent program reported, for Provider; nothing otherwise.
  const std::optional<engine::contract::ProviderFailure>& provider_failure() const noexcept { return failure_; }

  bool operator==(const AgentError&) const = default;

 private:
  AgentError(Kind kind, std::string text, std::optional<engine::contract::ProviderFailure> failure)
      : kind_(kind), text_(std::move(text)), failure_(std::move(failure)) {}

  Kind kind_;
  std::string text_;
  std::optional<engine::contract::ProviderFailure> failure_;
};

// The failure of an operation whose text is a finished sentence, and the same for an error a layer
// below already made: `return agent::fail("…")` and `return agent::fail(read.error())` read alike.
inline std::unexpected<AgentError> fail(std::string text) {
  return std::unexpected(AgentError::message_text(std::move(text)));
}
inline std::unexpected<AgentError> fail(AgentError error) { return std::unexpected(std::move(error)); }

}  // namespace agent
