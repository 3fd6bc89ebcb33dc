#pragma once

// The strict, positioned JSON reader. It tokenises the text itself so that every failure knows
// where reading stopped; the typed readers of json/codec.hpp drive it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/json/declare.hpp"

namespace json {

// How deeply the reader follows arrays and objects inside each other; a deeper value fails with
// "recursion limit exceeded". Whatever is written for this reader to read back later (a stored
// record and the values it carries) must stay within it.
inline constexpr int max_nesting = 128;

// A JSON number as spelled: a non-negative integer, a negative integer, or anything else (with a
// fraction, an exponent, or too large for 64 bits) as a double.
struct Number {
  enum class Form : std::uint8_t { unsigned_integer, negative_integer, floating };
  Form form = Form::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  bool integral = false;  // floating only because it does not fit 64 bits
  std::string_view text;  // as spelled
};

class Reader {
 public:
  // `tree` marks input that was produced from an already parsed value: errors carry no position
  // and the value-tree reading rules apply (see loose()).
  explicit Reader(std::string_view text, bool tree = false) noexcept
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()), tree_(tree) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next value (after white space), without consuming it. `invalid` at the end of
  // the text or at a character that starts no value; reading it then reports the syntax error.
  Kind peek() noexcept;

  bool null();
  bool boolean(bool& out);
  // A string; `expected` names what the caller wanted when the value is no string.
  bool string(std::string& out, std::string_view expected = "a string");
  // A string as a view into the text (no escapes) or into a scratch buffer that the next string
  // read overwrites.
  bool string_view(std::string_view& out, std::string_view expected = "a string");
  // An integer in [0, max] or [min, max]; a fraction or exponent is an invalid type, a value out of
  // range an invalid value. Integers never pass through a double.
  bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool floating(double& out);
  bool number(Number& out, std::string_view expected);
  // Skips one complete value, checking it as strictly as any other read.
  bool skip();

  // Objects: begin_object consumes `{` (or fails with a type error naming `expected`); member()
  // reads the next key and its `:`, or the closing `}` (then `end` is true).
  bool begin_object(std::string_view expected);
  bool member(bool& first, std::string_view& key, bool& end);
  // Re-reads a key set aside earlier: seek(key_begin()) first.
  bool member_again(std::string_view& key);
  // Arrays: begin_array consumes `[`; element() positions at the next element or consumes `]`.
  bool begin_array(std::string_view expected);
  bool element(bool& first, bool& end);

  // Failures. Each records the first error only and returns false, so a reader can
  // `return r.fail(...)`.
  bool fail(std::string_view message) { return fail_at(offset(), message); }
  bool fail_at(std::size_t offset, std::string_view message);
  // "invalid type: {found}, expected {expected}", describing (and consuming) the next value.
  bool fail_type(std::string_view expected);
  bool failed() const noexcept { return failed_; }

  // After the outermost value: only white space may follow.
  bool finish();
  // The first failure as the user sees it.
  Error error() const;

  std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
  void seek(std::size_t offset) noexcept { cur_ = begin_ + offset; }
  std::size_t key_begin() const noexcept { return key_begin_; }
  std::size_t key_end() const noexcept { return key_end_; }

  // Values read from a parsed value tree, and values inside content that is read once a tag is
  // known (a tagged union's variant, a record with an inline union), follow the value-tree rules:
  // an enumeration also takes {"word": {}} and a tag also takes the variant's position.
  bool tree() const noexcept { return tree_; }
  bool loose() const noexcept { return tree_ || loose_ > 0; }
  class LooseScope {
   public:
    explicit LooseScope(Reader& r, bool on = true) noexcept : r_(r), on_(on) { r_.loose_ += on_ ? 1 : 0; }
    ~LooseScope() { r_.loose_ -= on_ ? 1 : 0; }
    LooseScope(const LooseScope&) = delete;
    LooseScope& operator=(const LooseScope&) = delete;

   private:
    Reader& r_;
    bool on_;
  };

 private:
  void skip_ws() noexcept {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t')) ++cur_;
  }
  bool enter();
  bool literal(std::string_view word);
  bool scan_string(std::string_view& raw, bool& escaped);
  // Reads a key at the current position (its opening quote), unescaped into key_scratch_ if needed.
  bool key_text(std::string_view& key);
  bool scan_number(Number& out);
  bool syntax_error();

  const char* begin_;
  const char* cur_;
  const char* end_;
  int depth_ = 0;
  int loose_ = 0;
  bool tree_;
  bool failed_ = false;
  std::size_t error_at_ = 0;
  std::size_t key_begin_ = 0;
  std::size_t key_end_ = 0;
  std::string message_;
  std::string key_scratch_;
  std::string string_scratch_;
};

namespace detail {
// "integer `5`", "floating point `1.5`": a number as error texts name it.
std::string describe(const Number& n);
// Decodes the escapes of a string body that scan_string accepted.
void unescape(std::string_view raw, std::string& out);
// Formats a double in the shortest form that reads back to it, with ".0" when it would otherwise
// read as an integer; `buf` holds at least 32 bytes. Returns the length.
std::size_t format_double(double d, char* buf);
}  // namespace detail

}  // namespace json
