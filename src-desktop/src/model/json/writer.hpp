#pragma once

// The compact JSON writer: values go straight into a std::string, no blanks between tokens.
// Commas are placed by the writer, so a sequence of value and key calls inside begin/end pairs
// always forms valid JSON. While a Writer lives it owns the string's end (it writes into spare
// room it has grown the string by); the string holds exactly the text once the Writer is gone.
//
// A writer given a drain never holds a large text whole: whenever it runs out of room while the
// string holds text, it hands that text to the drain, which takes it and leaves an empty string to
// go on in (its capacity is the room the writer then uses). Once the Writer is gone the string holds
// the text written since the last hand-over. The bytes, all pieces put together, are the same as
// without a drain.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace json {

class Writer {
 public:
  explicit Writer(std::string& out) noexcept
      : out_(out), p_(out.data() + out.size()), end_(out.data() + out.size()) {}
  // Takes the string holding the text written so far and leaves it empty, with room to go on in.
  using Drain = std::function<void(std::string& text)>;
  // `drain` outlives the Writer.
  Writer(std::string& out, const Drain& drain) noexcept : Writer(out) { drain_ = &drain; }
  ~Writer() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null() { put_value("null", 4); }
  void boolean(bool b) {
    if (b) {
      put_value("true", 4);
    } else {
      put_value("false", 5);
    }
  }
  void u64(std::uint64_t v) {
    room(22);
    if (comma_) *p_++ = ',';
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
    comma_ = true;
  }
  void i64(std::int64_t v) {
    room(22);
    if (comma_) *p_++ = ',';
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
    comma_ = true;
  }
  // Shortest round-trip form, ".0" on integral values, exponent without "+" or leading zeros;
  // a value that is not finite is written as null.
  void f64(double v);
  // Escapes only `"`, `\` and control characters; invalid UTF-8 becomes U+FFFD.
  void string(std::string_view s) {
    if (comma_) put(',');
    quoted(s);
    comma_ = true;
  }
  // A complete JSON value, written as given.
  void raw(std::string_view json) { put_value(json.data(), json.size()); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A key of an open object; the value follows with the next value call.
  void key(std::string_view k) {
    if (comma_) put(',');
    quoted(k);
    put(':');
    comma_ = false;
  }
  // A key prepared at compile time as `,"key":`.
  void key_written(std::string_view comma_key_colon) {
    room(comma_key_colon.size());
    const std::size_t skip = comma_ ? 0 : 1;
    std::memcpy(p_, comma_key_colon.data() + skip, comma_key_colon.size() - skip);
    p_ += comma_key_colon.size() - skip;
    comma_ = false;
  }

 private:
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void grow(std::size_t n);
  void put(char c) {
    room(1);
    *p_++ = c;
  }
  void put(const char* s, std::size_t n) {
    room(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void put_value(const char* s, std::size_t n) {
    room(n + 1);
    if (comma_) *p_++ = ',';
    std::memcpy(p_, s, n);
    p_ += n;
    comma_ = true;
  }
  void open(char c) {
    room(2);
    if (comma_) *p_++ = ',';
    *p_++ = c;
    comma_ = false;
  }
  void close(char c) {
    put(c);
    comma_ = true;
  }
  void quoted(std::string_view s);

  std::string& out_;
  char* p_;
  char* end_;
  const Drain* drain_ = nullptr;
  bool comma_ = false;
};

}  // namespace json
