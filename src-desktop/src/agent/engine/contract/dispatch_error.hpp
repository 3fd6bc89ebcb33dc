#pragma once

// The failure of Engine::dispatch. Its display text reaches the user unchanged.

#include <string>
#include <variant>

#include "storage/error.hpp"

namespace agent::engine::contract {

struct DispatchError {
  // The command is not valid, or the decision refused it: the message as given.
  struct Refused {
    std::string message;
    bool operator==(const Refused&) const = default;
  };
  // The command id was seen before with the same command, whose first dispatch was refused: the
  // message stored then.
  struct RefusedBefore {
    std::string message;
    bool operator==(const RefusedBefore&) const = default;
  };
  // The command id was seen before with another command.
  struct CommandIdReused {
    std::string command_id;
    bool operator==(const CommandIdReused&) const = default;
  };
  // Only the application itself may send this command.
  struct NotAllowed {
    bool operator==(const NotAllowed&) const = default;
  };
  struct Storage {
    storage::StorageError error;
    bool operator==(const Storage& other) const {
      return error.kind == other.error.kind && error.error == other.error.error &&
             error.version == other.error.version;
    }
  };

  std::variant<Refused, RefusedBefore, CommandIdReused, NotAllowed, Storage> kind;

  static DispatchError refused(std::string message) { return {Refused{std::move(message)}}; }
  static DispatchError refused_before(std::string message) { return {RefusedBefore{std::move(message)}}; }
  static DispatchError command_id_reused(std::string command_id) {
    return {CommandIdReused{std::move(command_id)}};
  }
  static DispatchError not_allowed() { return {NotAllowed{}}; }
  static DispatchError storage(storage::StorageError error) { return {Storage{std::move(error)}}; }

  // "the message itself", "The command id {} was already used for another command.", "This command is
  // not allowed from here." or the storage error's own text.
  std::string message() const;

  bool operator==(const DispatchError&) const = default;
};

}  // namespace agent::engine::contract
