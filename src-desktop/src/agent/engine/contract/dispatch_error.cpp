/*
 * Builds a DispatchError's display text by visiting its kind with one overload per alternative.
 * Refusals return their stored message, a reused command id is quoted into a fixed sentence, and
 * storage failures use the storage error's own text.
 */
#include "agent/engine/contract/dispatch_error.hpp"

namespace agent::engine::contract {

std::string DispatchError::message() const {
  struct Text {
    std::string operator()(const Refused& e) const { return e.message; }
    std::string operator()(const RefusedBefore& e) const { return e.message; }
    std::string operator()(const CommandIdReused& e) const {
      return "The command id " + e.command_id + " was already used for another command.";
    }
    std::string operator()(const NotAllowed&) const { return "This command is not allowed from here."; }
    std::string operator()(const Storage& e) const { return e.error.message(); }
  };
  return std::visit(Text{}, kind);
}

}  // namespace agent::engine::contract
