#include "agent/engine/contract/context.hpp"

#include "model/json/codec.hpp"

namespace agent::engine::contract {

std::string write(const ContextTransfer& transfer) { return json::write(transfer); }

std::expected<ContextTransfer, json::Error> read_context_transfer(std::string_view text) {
  return json::read<ContextTransfer>(text);
}

std::string write(const ContextHandoff& handoff) { return json::write(handoff); }

std::expected<ContextHandoff, json::Error> read_context_handoff(std::string_view text) {
  return json::read<ContextHandoff>(text);
}

}  // namespace agent::engine::contract
