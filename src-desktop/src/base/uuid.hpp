#pragma once

// Random bytes and version-4 UUIDs: the one source of random ids. Three forms, by what a caller
// does when the kernel refuses randomness (it does not once its pool is initialised, early in
// boot):
// - `kernel_uuid` answers nothing, so that the caller fails (a secret or a name others must not
//   guess);
// - `distinct_uuid` falls back to the clock and a per-process counter, so that ids naming stored
//   things (events, command receipts) stay distinct;
// - `random_uuid` falls back to "/dev/urandom", then to the wall clock (session ids, owner marks).
// Every form writes the same text: 36 lower-case hex digits in groups of 8-4-4-4-12.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace base {

// Fills `out` from the kernel's random source (getentropy). False only when the kernel refuses.
bool random_bytes(std::span<std::uint8_t> out);

// Writes 16 bytes as a version-4 UUID: the version and variant bits are set, then 36 lower-case hex
// digits in groups of 8-4-4-4-12.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

// A UUID from the kernel's random bytes; nothing when the kernel refuses.
std::optional<std::string> kernel_uuid();

// Where random bytes come from; replaceable so that tests can reach the fallbacks.
using RandomSource = bool (*)(std::span<std::uint8_t>);

// A UUID from `random`, or when it fails from the clock's nanoseconds and a per-process counter,
// which stays distinct within the process (also across threads).
std::string distinct_uuid(RandomSource random = &random_bytes);

// A UUID that never fails: the bytes come from the kernel's random source, else from
// "/dev/urandom", else from the wall clock.
std::string random_uuid();

namespace detail {

// Where random_uuid takes its bytes, in order of preference.
struct UuidSources {
  RandomSource kernel;          // fills all bytes or reports false
  std::string device;           // read until full; a short read leaves zeros
  std::uint64_t (*clock_ms)();  // ms since 1970 into bytes 0-7, little-endian
};

UuidSources default_uuid_sources();
std::string random_uuid(const UuidSources& sources);

}  // namespace detail

}  // namespace base
