#pragma once

// Decimal numbers as git prints them, read strictly: an optional sign where the field allows one,
// then at least one digit and nothing else, without overflow.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace git::numbers {

namespace detail {

// The digits of `text` as an unsigned value no larger than `max`; empty for anything else.
constexpr std::optional<std::uint64_t> digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace detail

// "+" allowed in front.
constexpr std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return detail::digits(text, std::numeric_limits<std::uint64_t>::max());
}

constexpr std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto value = detail::digits(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// "+" or "-" allowed in front.
constexpr std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto value = detail::digits(text, negative ? max + 1 : max);
  if (!value) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*value);
  if (*value == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*value);
}

}  // namespace git::numbers
