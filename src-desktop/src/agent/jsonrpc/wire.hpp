#pragma once

// The line format of an agent connection, apart from any I/O: the messages we write, what one
// output line of the agent means, and the buffer that cuts the output into lines.
//
// Out: every message is compact JSON with the keys of every object sorted byte-wise, followed by
// one line feed. "params" and "result" are always present (null included); error answers carry a
// code and a message, never "data".
//
// In: a line is decoded as UTF-8 with invalid sequences replaced by U+FFFD, then parsed. A line
// that does not parse, or is not an object, is skipped (this covers empty lines); so is an answer
// whose "id" is not an unsigned 64-bit integer. Arrays and objects nested deeper than
// max_agent_nesting arrive as their JSON text (agent/jsonrpc/nesting.hpp).
//
// Ids of the agent's requests go back exactly as they came. The parser keeps texts and integers
// of up to 64 bits exact, but reads a fraction, an exponent or a larger integer as a double, whose
// text would differ from the one sent (2^70 would go back as 1.1805916207174113e+21): such a
// request, and one whose id is an object, a list or a boolean (no JSON-RPC id at all), is refused
// rather than answered under a guessed id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/jsonrpc/incoming.hpp"

namespace agent::jsonrpc::wire {

boost::json::value request(std::uint64_t id, std::string_view method, boost::json::value params);
boost::json::value notification(std::string_view method, boost::json::value params);
boost::json::value result(boost::json::value id, boost::json::value result);
boost::json::value error(boost::json::value id, std::int64_t code, std::string_view message);

// The line that goes out for `message`: sorted compact JSON and "\n".
std::string encode(const boost::json::value& message);

// An answer to one of our requests (a line without a method but with an unsigned integer id).
struct Answer {
  std::uint64_t id = 0;
  Outcome outcome;
};
// A line that means nothing to us.
struct Skipped {};
// A request whose id cannot be echoed exactly: answered with `refusal()`, never handed on.
struct Refused {
  std::string_view why;  // what the id is, for the log (never any of the agent's text)
};

using Line = std::variant<Skipped, Incoming, Answer, Refused>;

// Whether a request's id can be written back exactly as received: a text, an integer the parser
// kept exact, or null.
bool echoes_exactly(const boost::json::value& id);

// The answer to a refused request: "Invalid Request" (-32600) under the id null, as JSON-RPC has
// it for a request whose id cannot be told.
boost::json::value refusal();

// What one output line (without its line feed) is.
Line parse_line(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD; `bytes` itself when valid.
std::string_view valid_utf8(std::string_view bytes, std::string& scratch);

// The agent's output cut into lines. Reads go into prepare()/commit(); next_line() hands out each
// complete line; once the output has ended, take_rest() gives the last line if it had no line
// feed. A line longer than max_line is never delivered, wherever its line feed falls: overflowed()
// turns true and the output counts as ended.
class LineBuffer {
 public:
  static constexpr std::size_t max_line = 64 * 1024 * 1024;
  static constexpr std::size_t chunk = 64 * 1024;  // a whole pipe's worth
  static constexpr std::size_t initial = 128 * 1024;

  LineBuffer();

  // The next complete line, without its line feed; valid until the next prepare().
  std::optional<std::string_view> next_line();
  // After the end of the output: what is left, when anything is (and it is not over the limit).
  std::optional<std::string_view> take_rest();
  // More than max_line bytes are buffered without a line feed (the buffer is then dropped).
  bool overflowed();

  // Room for one read of up to `chunk` bytes, then how many were read into it.
  std::span<char> prepare();
  void commit(std::size_t n);

  std::size_t buffered() const { return end_ - begin_; }

 private:
  void drop();

  std::vector<char> data_;
  std::size_t begin_ = 0;    // first byte not yet handed out
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
  bool overflowed_ = false;
};

}  // namespace agent::jsonrpc::wire
