#include "forge/answers.hpp"

#include <boost/json/value.hpp>

#include "forge/transport.hpp"
#include "forge/writes.hpp"
#include "git/unicode.hpp"

namespace forge::answers {

Answer send(const http::Client& client, http::Request request) {
  if (!request.max_body_bytes) request.max_body_bytes = max_text_bytes;
  auto answer = client.send(request);
  if (!answer) {
    http::Error& failure = answer.error();
    return {.status = failure.status, .headers = std::move(failure.headers), .body = std::nullopt, .sent = failure.sent};
  }
  return {.status = answer->status, .headers = std::move(answer->headers), .body = std::move(answer->body), .sent = true};
}

std::optional<boost::json::value> json_body(const Answer& answer) {
  if (!answer.body) return std::nullopt;
  return writes::parse_json(*answer.body);
}

std::optional<std::uint64_t> unsigned_integer(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* number = value->if_uint64()) return *number;
  if (const auto* number = value->if_int64(); number != nullptr && *number >= 0)
    return static_cast<std::uint64_t>(*number);
  return std::nullopt;
}

namespace {

// The code point at `pos`, advancing past it; nothing for bytes that are not UTF-8.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    c = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    c = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(pos + i) & 0x3f);
  }
  pos += length;
  return c;
}

}  // namespace

bool blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = decode(text, pos);
    if (!c || !git::unicode::is_white_space(*c)) return false;
  }
  return true;
}

}  // namespace forge::answers
