/*
 * Builds outgoing JSON-RPC messages, decides what each output line of the agent means, and cuts
 * the raw output into lines. parse_line repairs invalid UTF-8, parses up to 1024 levels deep and
 * turns deep values into text. It then chooses by whether the line has a string "method" and
 * whether it has an "id". LineBuffer takes one prepare() and commit() per read, then hands out
 * lines through next_line() until it returns nothing. A view it returns is only valid until the
 * next prepare(), because compaction and growth move the bytes.
 */
#include "agent/jsonrpc/wire.hpp"

#include "agent/error/error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "agent/jsonrpc/nesting.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "model/json/codec.hpp"

namespace agent::jsonrpc {

namespace wire {

namespace {

// Agent messages nest tool inputs of their own; Boost.JSON's default of 32 levels is too tight.
constexpr std::size_t max_depth = 1024;

// Defaults keep a malformed error object usable: no integer code gives -32000, and a missing or
// non-string message gives "Request failed". Any "data" is kept as sent.
RpcError peer_error(const boost::json::object& error) {
  RpcError out;
  out.from_peer = true;
  out.code = -32000;
  if (const auto* code = error.if_contains("code")) {
    if (code->is_int64()) out.code = code->get_int64();
    // an unsigned value only when it fits a signed one (the parser makes larger ones unsigned)
    else if (code->is_uint64() && code->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out.code = static_cast<std::int64_t>(code->get_uint64());
  }
  const auto* message = error.if_contains("message");
  out.message = message && message->is_string() ? std::string(message->get_string()) : "Request failed";
  if (const auto* data = error.if_contains("data")) out.data = *data;
  return out;
}

}  // namespace

// Keys are listed in sorted order here, but encode() sorts anyway, so order in these builders does
// not affect the wire.
boost::json::value request(std::uint64_t id, std::string_view method, boost::json::value params) {
  return boost::json::object{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

boost::json::value notification(std::string_view method, boost::json::value params) {
  return boost::json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

boost::json::value result(boost::json::value id, boost::json::value result) {
  return boost::json::object{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

boost::json::value error(boost::json::value id, std::int64_t code, std::string_view message) {
  return boost::json::object{
      {"error", boost::json::object{{"code", code}, {"message", message}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

// Sorting and compact output come from write_sorted; the single trailing line feed is what makes
// the line-delimited framing work.
std::string encode(const boost::json::value& message) {
  std::string line = json::write_sorted(message);
  line += '\n';
  return line;
}

std::string_view valid_utf8(std::string_view bytes, std::string& scratch) {
  if (base::is_valid_utf8(bytes)) return bytes;
  scratch.clear();
  base::append_lossy_utf8(scratch, bytes);
  return scratch;
}

// A double is excluded because its text may not round-trip: 2^70 would go back as
// 1.1805916207174113e+21.
bool echoes_exactly(const boost::json::value& id) {
  return id.is_string() || id.is_int64() || id.is_uint64() || id.is_null();
}

boost::json::value refusal() {
  return error(nullptr, -32600, "Invalid Request: an id must be a string or an integer of at most 64 bits.");
}

Line parse_line(std::string_view bytes) {
  std::string scratch;
  const std::string_view text = valid_utf8(bytes, scratch);

  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec || !value.is_object()) return Skipped{};
  keep_deep_values_as_text(value);
  boost::json::object& object = value.as_object();

  const auto method = object.find("method");
  const bool has_method = method != object.end() && method->value().is_string();
  std::optional<boost::json::value> id;
  // The id is moved out of the object before branching, so Unrecognized only ever receives an
  // object that had no "id" key.
  if (auto* found = object.if_contains("id")) id.emplace(std::move(*found));

  if (has_method) {
    std::string name(method->value().get_string());
    boost::json::value params;
    if (auto* found = object.if_contains("params")) params = std::move(*found);
    // The id is checked only for lines with a method; a notification without an id never reaches
    // this branch.
    if (id && !echoes_exactly(*id)) {
      return Refused{id->is_double() ? "a fraction or an integer past 64 bits" : "neither a string nor a number"};
    }
    if (id) return Incoming(incoming::Request{std::move(name), std::move(params), std::move(*id)});
    return Incoming(incoming::Notification{std::move(name), std::move(params)});
  }
  if (!id) return Incoming(incoming::Unrecognized{std::move(object)});

  // An answer is matched only when its id counts as an unsigned integer; otherwise the line is
  // dropped rather than guessed at.
  const auto answered = base::lenient::count(*id);
  if (!answered) return Skipped{};
  if (const auto* error = object.if_contains("error"); error && error->is_object())
    return Answer{*answered, std::unexpected(peer_error(error->get_object()))};
  // An answer with neither a usable "error" nor a "result" succeeds with null.
  boost::json::value outcome;
  if (auto* found = object.if_contains("result")) outcome = std::move(*found);
  return Answer{*answered, Outcome(std::move(outcome))};
}

LineBuffer::LineBuffer() : data_(initial) {}

std::optional<std::string_view> LineBuffer::next_line() {
  // scanned_ spares rescanning: after 10 bytes without a feed scanned_ is 10, so a following
  // 5-byte read is searched only in those 5 bytes.
  if (end_ - begin_ == scanned_) return std::nullopt;
  const char* from = data_.data() + begin_ + scanned_;
  const auto* feed = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_ - scanned_));
  if (!feed) {
    scanned_ = end_ - begin_;
    return std::nullopt;
  }
  const std::size_t stop = static_cast<std::size_t>(feed - data_.data());
  // The overflow check in overflowed() sees only buffered bytes, so a line whose feed arrived in
  // the same read must be measured here too.
  if (stop - begin_ > max_line) {
    // Its line feed came in the same read as the bytes past the limit: still too long.
    drop();
    return std::nullopt;
  }
  std::string_view line(data_.data() + begin_, stop - begin_);
  begin_ = stop + 1;
  scanned_ = 0;
  return line;
}

std::optional<std::string_view> LineBuffer::take_rest() {
  // After an overflow the buffer was dropped, so nothing is returned even if bytes followed.
  if (overflowed() || begin_ == end_) return std::nullopt;
  std::string_view rest(data_.data() + begin_, end_ - begin_);
  begin_ = end_;
  scanned_ = 0;
  return rest;
}

bool LineBuffer::overflowed() {
  // The check runs only once; after drop() the flag stays set and the buffer stays empty.
  if (!overflowed_ && end_ - begin_ > max_line) drop();
  return overflowed_;
}

void LineBuffer::drop() {
  overflowed_ = true;
  // Let the memory go: nothing of this output is delivered any more.
  std::vector<char>().swap(data_);
  begin_ = end_ = scanned_ = 0;
}

std::span<char> LineBuffer::prepare() {
  // Move what is left to the front once the consumed part dominates, so the buffer grows only
  // with the longest line and not with the whole output.
  if (begin_ > 0 && (begin_ == end_ || begin_ >= data_.size() / 2)) {
    std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Growth happens only when less than one chunk of room is left: it doubles, or grows to end_ +
  // chunk if that is larger.
  if (data_.size() - end_ < chunk) data_.resize(std::max(data_.size() * 2, end_ + chunk));
  return {data_.data() + end_, chunk};
}

// The count is clamped so a bad n can never move end_ past the buffer.
void LineBuffer::commit(std::size_t n) { end_ += std::min(n, data_.size() - end_); }

}  // namespace wire

}  // namespace agent::jsonrpc
