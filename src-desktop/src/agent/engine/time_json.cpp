/*
 * Implements the timestamp JSON codec. Writing formats the instant into a local string and emits
 * it as a JSON string. Reading takes a string view and parses it.
 */
#include "agent/engine/time.hpp"
#include "model/json/codec.hpp"

void json::Codec<agent::engine::time::DateTimeUtc>::write(json::Writer& w,
                                                          const agent::engine::time::DateTimeUtc& t) {
  std::string text;
  // Thirty-two bytes also fit the expanded-year form: year 262142 is written as "+262142", so the
  // text grows from 24 to 27 characters.
  text.reserve(32);
  t.format_to(text);
  w.string(text);
}

bool json::Codec<agent::engine::time::DateTimeUtc>::read(json::Reader& r, agent::engine::time::DateTimeUtc& t) {
  std::string_view text;
  if (!r.string_view(text, expected())) return false;
  auto parsed = agent::engine::time::DateTimeUtc::parse(text);
  // A text that does not parse fails the reader with TimeError's fixed message, and `t` keeps its
  // earlier value.
  if (!parsed) return r.fail(parsed.error().message());
  t = *parsed;
  return true;
}
