#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace agent::adapter {

// A version-4 UUID as 36 lower-case hex digits in groups of 8-4-4-4-12. Never fails: the bytes come
// from the kernel's random source, else from "/dev/urandom", else from the wall clock.
std::string random_uuid();

namespace detail {

// Where random_uuid takes its bytes, in order of preference; replaceable so that tests can reach
// each fallback.
struct UuidSources {
  bool (*kernel)(std::span<std::uint8_t>);  // fills all bytes or reports false
  std::string device;                       // read until full; a short read leaves zeros
  std::uint64_t (*clock_ms)();              // ms since 1970 into bytes 0-7, little-endian
};

UuidSources default_uuid_sources();
std::string random_uuid(const UuidSources& sources);

}  // namespace detail

}  // namespace agent::adapter
