#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace agent::engine::ids {

// The prefix unchanged, then for each part ":" and the part percent-encoded byte by byte: ASCII
// letters, digits and ! ' ( ) * - . _ ~ are copied, every other byte becomes "%XX" (upper-case hex).
// Encoding keeps a part's own ":" from being read as a separator. An empty part still adds its ":".
std::string join(std::string_view prefix, std::span<const std::string_view> parts);
std::string join(std::string_view prefix, std::initializer_list<std::string_view> parts);

// run:thread:<thread id>:ordinal:<ordinal>
std::string run(std::string_view thread_id, std::uint32_t ordinal);
// run-attempt:run:<run id>:attempt:1
std::string run_attempt(std::string_view run_id);
// node:run:<run id>:root
std::string root_node(std::string_view run_id);
// provider-thread:thread:<thread id>:ordinal:<ordinal>
std::string provider_thread(std::string_view thread_id, std::uint32_t ordinal);
// provider-session:thread:<thread id>:started:<start time in ms since 1970>
std::string provider_session(std::string_view thread_id, std::uint64_t started_ms);
// event:<random version-4 UUID>
std::string observed_event();

namespace detail {

// The byte source of observed_event, replaceable so that a failing random source can be tested.
using RandomSource = bool (*)(std::span<std::uint8_t>);
std::string observed_event(RandomSource random);

}  // namespace detail

}  // namespace agent::engine::ids
