#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace storage {

// The failure of the engine database, of its thread and of the data-folder lock. The display texts
// reach the user (the engine that cannot open keeps its text), so they are fixed.
struct StorageError {
  enum Kind : std::uint8_t {
    Database,   // "the database failed: {error}" (SQLite's own message)
    Io,         // "the storage could not be read or written: {error}" (the system's text)
    Json,       // "a stored value could not be read: {error}"
    Migration,  // "migration {version} failed: {error}"
    Locked,     // "another Vantrel process uses this data folder"
    Stopped,    // "the storage thread has stopped"
  };

  Kind kind = Stopped;
  // The carried error text; empty for Locked and Stopped.
  std::string error;
  // The migration's number; 0 for every other kind.
  std::uint32_t version = 0;

  static StorageError database(std::string error) { return {Database, std::move(error), 0}; }
  static StorageError io(std::string error) { return {Io, std::move(error), 0}; }
  // The text of a system error number, as strerror gives it ("Permission denied").
  static StorageError io(int errno_value) {
    return io(std::system_category().message(errno_value));
  }
  static StorageError json(std::string error) { return {Json, std::move(error), 0}; }
  static StorageError migration(std::uint32_t version, std::string error) {
    return {Migration, std::move(error), version};
  }
  static StorageError locked() { return {Locked, {}, 0}; }
  static StorageError stopped() { return {Stopped, {}, 0}; }

  // The display text.
  std::string message() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

}  // namespace storage
