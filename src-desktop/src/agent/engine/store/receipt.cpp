/*
 * Derives a command's receipt and stores or reads it in the engine_command_receipts table.
 * ReceiptInput::of serialises the command to compact JSON and hashes it with SHA-256 through
 * OpenSSL's EVP interface. insert_receipt writes the row inside the caller's transaction, while
 * commit_rejection opens a transaction of its own to store a refusal. receipt reads a row back by
 * command id, and commit_rejection answers with an existing receipt rather than storing a second
 * one.
 */
#include "agent/engine/store/receipt.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "agent/engine/store/store.hpp"
#include "agent/engine/store/time.hpp"

namespace agent::engine::store {
namespace {

// The digest, fetched from OpenSSL's providers once: naming it by EVP_sha256() on every command
// repeats the provider look-up, which costs as much as hashing the command itself.
const EVP_MD* sha256() {
  // A function-local static is initialised once, even under concurrent first calls; if the fetch
  // fails, EVP_sha256() is used on every call instead.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes) {
  // The buffer is sized for any digest; SHA-256 fills 32 bytes, so length becomes 32 and the text
  // 64 characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1;
  // Only an allocation failure inside OpenSSL can get here; an empty fingerprint then matches no
  // stored receipt, so the command is refused as a reused id rather than taken for another.
  if (!ok) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first, then the low nibble: byte 0xa7 gives "a" then "7".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

constexpr std::string_view insert_sql =
    "INSERT INTO engine_command_receipts\n"
    "         (command_id, thread_id, command_type, status, result_sequence, error,\n"
    "          fingerprint, accepted_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view select_sql =
    "SELECT thread_id, fingerprint, result_sequence, status, error\n"
    "             FROM engine_command_receipts WHERE command_id = ?1";

}  // namespace

ReceiptInput ReceiptInput::of(const contract::AgentCommand& command, time::DateTimeUtc now) {
  std::string form;
  form.reserve(128);
  contract::append_json(form, command);
  ReceiptInput input;
  input.command_id = command.command_id();
  input.thread_id = command.thread_id();
  input.command_type = std::string(command.type_name());
  // The whole JSON form is hashed, so a difference in any field, not only the id, changes the
  // fingerprint.
  input.fingerprint = sha256_hex(form);
  input.accepted_at = now;
  return input;
}

std::expected<void, storage::StorageError> insert_receipt(storage::Connection& conn, const ReceiptInput& input,
                                                          std::uint64_t result_sequence,
                                                          const std::optional<std::string>& error) {
  // The status follows from the presence of the error alone, so an empty error string still counts
  // as rejected.
  const std::string_view status = error.has_value() ? "rejected" : "accepted";
  return conn.execute(insert_sql, input.command_id, input.thread_id, input.command_type, status, result_sequence,
                      error, input.fingerprint, time(input.accepted_at));
}

std::expected<std::optional<Receipt>, storage::StorageError> commit_rejection(storage::Connection& conn,
                                                                              const ReceiptInput& input,
                                                                              const std::string& error) {
  // Leaving early rolls the transaction back: nothing of the rejection is stored.
  auto tx = conn.begin();
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The lookup runs inside the transaction, so the check and the insert below see the same state.
  auto earlier = receipt(conn, input.command_id);
  // A read error and an existing receipt are both returned as they are, and the transaction rolls
  // back with nothing stored.
  if (!earlier || *earlier) return earlier;
  // A rejection stores no events, so it records the highest sequence stored anywhere: 118 when the
  // last event stored was 118, or 0 on an empty log.
  auto latest = latest_sequence_in(conn, *tx);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (auto stored = insert_receipt(conn, input, *latest, error); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  // An empty optional here means the rejection was newly stored.
  return std::optional<Receipt>();
}

std::expected<std::optional<Receipt>, storage::StorageError> receipt(storage::Connection& conn,
                                                                     std::string_view command_id) {
  auto stmt = conn.prepare(select_sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind(1, command_id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Receipt>();
  const storage::Statement& s = **stmt;
  // A missing or negative sequence is refused as a damaged row rather than cast to a huge unsigned
  // value.
  if (s.column_type(2) != storage::ColumnType::Integer || s.column_int64(2) < 0) {
    return std::unexpected(storage::StorageError::database("a receipt's result sequence is not a sequence"));
  }
  Receipt out;
  // Any status other than "rejected" reads as accepted and leaves rejection empty.
  if (s.column_text(3) == "rejected") {
    out.rejection = s.column_is_null(4) ? std::string(rejected_without_text) : std::string(s.column_text(4));
  }
  out.thread_id = std::string(s.column_text(0));
  out.fingerprint = std::string(s.column_text(1));
  out.result_sequence = static_cast<std::uint64_t>(s.column_int64(2));
  return std::optional<Receipt>(std::move(out));
}

}  // namespace agent::engine::store
