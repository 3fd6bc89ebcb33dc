#pragma once

// Command receipts: the engine answers each command id once and keeps the answer, so that a command
// that arrives again under its id repeats no event and no effect, and an id reused for another
// command is refused. The fingerprint tells the two apart: the SHA-256 of the command's JSON form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/time.hpp"
#include "storage/connection.hpp"
#include "storage/error.hpp"

namespace agent::engine::store {

// The receipt of one command before it is stored.
struct ReceiptInput {
  std::string command_id;
  std::string thread_id;
  // The command's tag, such as "message.dispatch".
  std::string command_type;
  // 64 lower-case hexadecimal digits: the SHA-256 of the command's compact JSON form.
  std::string fingerprint;
  // When the dispatch took the command in, under the thread's lock.
  time::DateTimeUtc accepted_at;

  bool operator==(const ReceiptInput&) const = default;

  static ReceiptInput of(const contract::AgentCommand& command, time::DateTimeUtc now);
};

// A stored receipt read back.
struct Receipt {
  std::string thread_id;
  std::string fingerprint;
  // Accepted: the sequence of the commit that stored the decision. Rejected: the global maximum at
  // the time of the refusal.
  std::uint64_t result_sequence = 0;
  // Present exactly when the command was refused: its refusal text.
  std::optional<std::string> rejection;

  bool operator==(const Receipt&) const = default;
};

// The text a refused receipt answers with when its stored text is missing.
inline constexpr std::string_view rejected_without_text = "Rejected.";

// Stores one receipt, accepted when `error` is absent and rejected with it otherwise, inside whatever
// transaction the caller holds. A second receipt under one command id fails (the primary key).
std::expected<void, storage::StorageError> insert_receipt(storage::Connection& conn, const ReceiptInput& input,
                                                          std::uint64_t result_sequence,
                                                          const std::optional<std::string>& error);

// Stores a rejected receipt with the current global maximum sequence, in a transaction of its own,
// and answers absent; a command id that already has a receipt is answered by it and nothing is
// stored. On failure nothing is stored.
std::expected<std::optional<Receipt>, storage::StorageError> commit_rejection(storage::Connection& conn,
                                                                              const ReceiptInput& input,
                                                                              const std::string& error);

// The receipt of a command id, absent when there is none.
std::expected<std::optional<Receipt>, storage::StorageError> receipt(storage::Connection& conn,
                                                                     std::string_view command_id);

}  // namespace agent::engine::store
