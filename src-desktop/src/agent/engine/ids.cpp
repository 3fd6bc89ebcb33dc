/*
 * Builds the engine's record ids as a prefix followed by ':'-separated parts, each part
 * percent-encoded so its own bytes cannot read as separators. The fixed shapes for runs, attempts,
 * root nodes, provider threads and sessions all go through join, and event ids take a random UUID
 * as their single part. Numbers are written in plain decimal with no padding.
 */
#include "agent/engine/ids.hpp"

#include <array>
#include <charconv>

#include "base/uuid.hpp"

namespace agent::engine::ids {
namespace {

// ':' and '%' are not in this set, so both are always escaped inside a part, which keeps the
// encoding reversible.
constexpr bool is_unreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

void append_encoded(std::string& out, std::string_view part) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : part) {
    // The byte is read unsigned so a byte at or above 0x80 indexes the hex table with a value from
    // 0 to 255, never a negative one.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble first: ':' (0x3A) becomes "%3A" and a space becomes "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
}

// Decimal text of an unsigned number; 20 digits hold the largest 64-bit value.
struct Decimal {
  std::array<char, 20> buf;
  std::size_t len;
  // Twenty characters always hold a 64-bit value, so to_chars cannot run out of room and its end
  // pointer gives the length.
  explicit Decimal(std::uint64_t v) {
    len = static_cast<std::size_t>(std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr - buf.data());
  }
  std::string_view text() const { return {buf.data(), len}; }
};

}  // namespace

std::string join(std::string_view prefix, std::span<const std::string_view> parts) {
  std::string out;
  std::size_t size = prefix.size();
  // The reservation counts each part before encoding; an escaped byte takes three characters, so
  // the string may still grow.
  for (const std::string_view part : parts) size += 1 + part.size();
  out.reserve(size);
  out.append(prefix);
  for (const std::string_view part : parts) {
    out.push_back(':');
    append_encoded(out, part);
  }
  return out;
}

std::string join(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  return join(prefix, std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string run(std::string_view thread_id, std::uint32_t ordinal) {
  // run("t1", 3) gives "run:thread:t1:ordinal:3".
  return join("run", {"thread", thread_id, "ordinal", Decimal(ordinal).text()});
}

std::string run_attempt(std::string_view run_id) {
  // The attempt number is always 1, so each run has exactly one attempt id.
  return join("run-attempt", {"run", run_id, "attempt", "1"});
}

std::string root_node(std::string_view run_id) { return join("node", {"run", run_id, "root"}); }

std::string provider_thread(std::string_view thread_id, std::uint32_t ordinal) {
  return join("provider-thread", {"thread", thread_id, "ordinal", Decimal(ordinal).text()});
}

std::string provider_session(std::string_view thread_id, std::uint64_t started_ms) {
  return join("provider-session", {"thread", thread_id, "started", Decimal(started_ms).text()});
}

std::string observed_event() { return detail::observed_event(&base::random_bytes); }

namespace detail {

std::string observed_event(RandomSource random) {
  // Event ids must stay distinct (each names one stored event), even should the kernel refuse
  // random bytes. A UUID holds only hex digits and "-", which the encoding copies unchanged.
  return join("event", {base::distinct_uuid(random)});
}

}  // namespace detail

}  // namespace agent::engine::ids
