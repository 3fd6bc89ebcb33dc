// The object walks behind every declared record and tagged union.

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/json/reader.hpp"
#include "model/json/tables.hpp"

namespace json::detail {

namespace {

// Marks "no slot matched" for find() and "not yet seen" for the offsets that read_flat_union
// collects.
constexpr std::size_t npos = static_cast<std::size_t>(-1);
// seen_ keeps one bit per field, so it spans max_slots / 64 = 4 words of 64 bits.
constexpr std::size_t max_slots = 256;

// Offsets of keys set aside until a tag is known. Most objects set aside a handful.
class Offsets {
 public:
  // The first 16 offsets stay in the fixed array and later ones go to the vector. n_ counts both,
  // so the indexes run on without a gap: the 17th push lands in more_[0].
  void push(std::size_t v) {
    if (n_ < inline_.size()) {
      inline_[n_] = v;
    } else {
      more_.push_back(v);
    }
    ++n_;
  }
  std::size_t size() const { return n_; }
  // An index past the array maps into the vector. For example, i = 20 reads more_[4].
  std::size_t operator[](std::size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

 private:
  // Left uninitialised. push() writes each slot before size() lets anyone read it.
  std::array<std::size_t, 16> inline_;  // only the first n_ are read
  std::vector<std::size_t> more_;
  std::size_t n_ = 0;
};

// Keys are short: comparing them inline beats a call to memcmp.
bool same(std::string_view a, std::string_view b) {
  // Different lengths end the comparison at once. Equal lengths are compared eight bytes at a
  // time, through memcpy so alignment does not matter, and the rest byte by byte. An 11-byte key
  // takes one word compare and three byte compares.
  if (a.size() != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  std::size_t n = a.size();
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    std::uint64_t u;
    std::uint64_t v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) return false;
  }
  for (; n > 0; --n, ++x, ++y) {
    if (*x != *y) return false;
  }
  return true;
}

// Formats the accepted words the way the error texts list them: one gives "`a`", two give "`a` or
// `b`", and three or more give "one of `a`, `b`, `c`". Callers deal with the zero case before
// calling.
template <class Get>
std::string list_expected(std::size_t n, Get get) {
  std::string out;
  if (n == 1) return fmt::format("`{}`", get(0));
  if (n == 2) return fmt::format("`{}` or `{}`", get(0), get(1));
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", get(i));
  }
  return out;
}

// With no words, the message says there are no variants instead of printing an empty list.
std::string unknown_variant(std::string_view word, const std::string_view* words, std::size_t count) {
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word,
                     list_expected(count, [&](std::size_t i) { return words[i]; }));
}

std::string plural(std::size_t n) { return n == 1 ? "element" : "elements"; }

// An explicit name table wins. Otherwise the word loses its separators and each letter after a
// separator, or at the start, is upper-cased when it is lowercase. For example, "a.b-c" becomes
// "ABC".
std::string variant_name(const UnionInfo& info, std::size_t index) {
  if (info.variant_names != nullptr) return std::string(info.variant_names[index]);
  // "background_task" -> "BackgroundTask"
  std::string out;
  bool upper = true;
  for (const char c : info.words[index]) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// Declared early because RecordState::finish needs it before its definition.
bool read_flat_union(Reader& r, const UnionInfo& info, void* u, const Offsets& aside, std::size_t end);

// The fields of one record being read from an object, fed one member at a time.
class RecordState {
 public:
  RecordState(const RecordInfo& info, void* record) : info_(info), record_(record) {}

  // The reader stands after the member's `:`.
  bool member(Reader& r, std::string_view key) {
    // The seen bit for slot i rejects a second occurrence of the same key. Setting hint_ to i + 1
    // makes the next find() try the following slot first.
    const std::size_t i = find(key);
    if (i != npos) {
      std::uint64_t& word = seen_[i / 64];
      const std::uint64_t bit = std::uint64_t{1} << (i % 64);
      // The error is placed at the end of the repeated key, not at its value.
      if ((word & bit) != 0) return r.fail_at(r.key_end(), fmt::format("duplicate field `{}`", key));
      word |= bit;
      hint_ = i + 1;
      return info_.slots[i].read(r, record_);
    }
    // While the record carries inline unions, any key that is not a field may belong to one. Its
    // key offset is kept for finish(), and its value is skipped now, though still checked
    // strictly.
    if (info_.union_count > 0) {
      aside_.push(r.key_begin());
      return r.skip();
    }
    // The error lists every declared field key, in slot order.
    if (info_.deny_unknown) {
      if (info_.count == 0) return r.fail_at(r.key_end(), fmt::format("unknown field `{}`, there are no fields", key));
      return r.fail_at(r.key_end(),
                       fmt::format("unknown field `{}`, expected {}", key,
                                   list_expected(info_.count, [&](std::size_t j) { return info_.slots[j].key; })));
    }
    return r.skip();
  }

  // The reader stands after the closing `}`.
  bool finish(Reader& r) {
    // The offset just past `}` is where missing-field errors point. It is also restored after each
    // union, so the caller carries on after the object.
    const std::size_t end = r.offset();
    for (std::size_t i = 0; i < info_.count; ++i) {
      // Reports only the first absent field in slot order that may not be missing.
      if ((seen_[i / 64] & (std::uint64_t{1} << (i % 64))) == 0 && !info_.slots[i].may_miss) {
        return r.fail_at(end, fmt::format("missing field `{}`", info_.slots[i].key));
      }
    }
    // Each inline union runs over the same set-aside keys again. Keys that no union claims are
    // left to read_flat_union to judge.
    for (std::size_t k = 0; k < info_.union_count; ++k) {
      const FlatUnion& fu = info_.unions[k];
      if (!read_flat_union(r, *fu.info, fu.locate(record_), aside_, end)) return false;
      r.seek(end);
    }
    return true;
  }

 private:
  std::size_t find(std::string_view key) const {
    // Keys mostly come in declaration order: try the one after the last match first.
    if (hint_ < info_.count && same(info_.slots[hint_].key, key)) return hint_;
    for (std::size_t i = 0; i < info_.count; ++i) {
      if (same(info_.slots[i].key, key)) return i;
    }
    return npos;
  }

  // Held by reference, so the RecordInfo must outlive this state.
  const RecordInfo& info_;
  void* record_;
  // Starts at zero, so no field counts as seen.
  std::array<std::uint64_t, max_slots / 64> seen_{};
  std::size_t hint_ = 0;
  Offsets aside_;
};

// Reads the fields of `info` from the elements of an array whose `[` (and possibly a tag element)
// was consumed; `first` tells whether an element was read yet.
bool read_elements(Reader& r, const RecordInfo& info, void* record, std::string_view expected, bool& first) {
  // Element i fills slot i. If `]` comes early, every slot still unread must be tail_ok; otherwise
  // the error reports how many elements were read. For example, with 3 fields and `[1]` where slot
  // 1 is not tail_ok, the message is "invalid length 1, expected struct X with 3 elements".
  bool end = false;
  for (std::size_t i = 0; i < info.count; ++i) {
    if (!r.element(first, end)) return false;
    if (end) {
      for (std::size_t j = i; j < info.count; ++j) {
        if (!info.slots[j].tail_ok) {
          return r.fail(fmt::format("invalid length {}, expected {} with {} {}", i, expected, info.count,
                                    plural(info.count)));
        }
      }
      return true;
    }
    if (!info.slots[i].read(r, record)) return false;
  }
  // Once every field is read, the array must close here.
  if (!r.element(first, end)) return false;
  if (end) return true;
  // At the first value past the last field, as text after a whole value is reported.
  if (info.longer_array_trails) return r.fail_at(r.offset() + 1, "trailing characters");
  // The surplus elements are skipped only to count them for the message. With 2 fields and
  // `[1,2,3,4]` the message is "invalid length 4, expected 2 elements in sequence".
  std::size_t n = info.count;
  for (;;) {
    if (!r.skip()) return false;
    ++n;
    if (!r.element(first, end)) return false;
    if (end) break;
  }
  return r.fail(fmt::format("invalid length {}, expected {} {} in sequence", n, info.count, plural(info.count)));
}

// The first pass re-reads each set-aside key, since member_again leaves the reader at its value.
// It records where the tag and content values start and rejects a repeated tag or content key.
bool read_flat_union(Reader& r, const UnionInfo& info, void* u, const Offsets& aside, std::size_t end) {
  std::size_t tag_key = npos;
  std::size_t tag_value = npos;
  std::size_t content_value = npos;
  std::string_view key;
  for (std::size_t k = 0; k < aside.size(); ++k) {
    r.seek(aside[k]);
    if (!r.member_again(key)) return false;
    if (same(key, info.tag)) {
      if (tag_value != npos) return r.fail_at(r.key_end(), fmt::format("duplicate field `{}`", info.tag));
      tag_key = aside[k];
      tag_value = r.offset();
    } else if (!info.content.empty() && same(key, info.content)) {
      if (content_value != npos) return r.fail_at(r.key_end(), fmt::format("duplicate field `{}`", info.content));
      content_value = r.offset();
    }
  }
  // A missing tag is reported at the end of the object.
  if (tag_value == npos) {
    r.seek(end);
    return r.fail(fmt::format("missing field `{}`", info.tag));
  }
  r.seek(tag_value);
  std::size_t index = 0;
  // Passing tag = true lets loose reading also accept the variant's position as the tag.
  if (!read_word(r, info.words, info.count, info.name, true, index)) return false;
  const Alternative& alt = info.alts[index];
  // Without a content key, the variant's fields are the other set-aside members. They are replayed
  // into a RecordState for the variant, skipping the tag member itself. A variant without a record
  // is complete once emplaced.
  if (info.content.empty()) {
    void* const a = alt.emplace(u);
    if (alt.record == nullptr) return true;
    RecordState state(*alt.record, a);
    for (std::size_t k = 0; k < aside.size(); ++k) {
      if (aside[k] == tag_key) continue;
      r.seek(aside[k]);
      if (!r.member_again(key) || !state.member(r, key)) return false;
    }
    // Moving to the object's end first makes the variant's missing-field errors point at its
    // closing brace.
    r.seek(end);
    return state.finish(r);
  }
  // A missing content member is accepted only for a unit variant.
  if (content_value == npos) {
    if (alt.unit) {
      alt.emplace(u);
      return true;
    }
    r.seek(end);
    return r.fail(fmt::format("missing field `{}`", info.content));
  }
  // Leaves the reader inside the object. RecordState::finish seeks back to `end` afterwards.
  r.seek(content_value);
  return alt.read_content(r, u);
}

// Works in one pass. Members before the tag are remembered by key offset and skipped. Once the tag
// is read, the variant is emplaced, loose rules switch on, and the remembered members are replayed
// into the variant before reading resumes after the tag value.
bool read_internal(Reader& r, const UnionInfo& info, void* u) {
  if (!r.begin_object({})) return false;
  Offsets before;
  std::optional<RecordState> state;
  std::optional<Reader::LooseScope> loose;
  bool have_tag = false;
  bool first = true;
  bool end = false;
  std::string_view key;
  for (;;) {
    if (!r.member(first, key, end)) return false;
    if (end) break;
    if (same(key, info.tag)) {
      if (have_tag) return r.fail_at(r.key_end(), fmt::format("duplicate field `{}`", info.tag));
      std::size_t index = 0;
      if (!read_word(r, info.words, info.count, info.name, true, index)) return false;
      have_tag = true;
      const Alternative& alt = info.alts[index];
      void* const a = alt.emplace(u);
      // Kept in an optional so that loose reading covers everything after the tag up to the
      // function's return.
      loose.emplace(r);
      if (alt.record != nullptr) state.emplace(*alt.record, a);
      if (before.size() > 0) {
        // The keys met before the tag belong to the variant: go back for them.
        const std::size_t resume = r.offset();
        for (std::size_t k = 0; k < before.size(); ++k) {
          r.seek(before[k]);
          if (!r.member_again(key)) return false;
          // A variant without a record ignores its other members, but still checks them as it
          // skips.
          if (state ? !state->member(r, key) : !r.skip()) return false;
        }
        r.seek(resume);
      }
      continue;
    }
    if (!have_tag) {
      before.push(r.key_begin());
      if (!r.skip()) return false;
      continue;
    }
    if (state ? !state->member(r, key) : !r.skip()) return false;
  }
  if (!have_tag) return r.fail(fmt::format("missing field `{}`", info.tag));
  return state ? state->finish(r) : true;
}

// Content met before the tag is skipped and its offset kept. When the tag arrives, the reader
// jumps back to read that content and then returns to where it was. Members other than the tag and
// the content are skipped.
bool read_adjacent(Reader& r, const UnionInfo& info, void* u) {
  if (!r.begin_object({})) return false;
  bool have_tag = false;
  bool have_content = false;
  std::size_t index = 0;
  std::size_t content_at = npos;
  bool first = true;
  bool end = false;
  std::string_view key;
  for (;;) {
    if (!r.member(first, key, end)) return false;
    if (end) break;
    if (same(key, info.tag)) {
      if (have_tag) return r.fail_at(r.key_end(), fmt::format("duplicate field `{}`", info.tag));
      if (!read_word(r, info.words, info.count, info.name, true, index)) return false;
      have_tag = true;
      if (content_at != npos) {
        const std::size_t resume = r.offset();
        r.seek(content_at);
        Reader::LooseScope loose(r);
        if (!info.alts[index].read_content(r, u)) return false;
        r.seek(resume);
      }
    } else if (same(key, info.content)) {
      if (have_content) return r.fail_at(r.key_end(), fmt::format("duplicate field `{}`", info.content));
      have_content = true;
      if (have_tag) {
        Reader::LooseScope loose(r);
        if (!info.alts[index].read_content(r, u)) return false;
      } else {
        content_at = r.offset();
        if (!r.skip()) return false;
      }
    } else if (!r.skip()) {
      return false;
    }
  }
  if (!have_tag) return r.fail(fmt::format("missing field `{}`", info.tag));
  // Only a unit variant may omit the content. It is emplaced here because no content read did so.
  if (!have_content) {
    if (!info.alts[index].unit) return r.fail(fmt::format("missing field `{}`", info.content));
    info.alts[index].emplace(u);
  }
  return true;
}

// The array form carries the tag as its first element and the variant's fields as the following
// elements, in slot order.
bool read_union_array(Reader& r, const UnionInfo& info, void* u) {
  if (!r.begin_array({})) return false;
  bool first = true;
  bool end = false;
  if (!r.element(first, end)) return false;
  if (end) return r.fail(fmt::format("invalid length 0, expected internally tagged enum {}", info.name));
  std::size_t index = 0;
  if (!read_word(r, info.words, info.count, info.name, true, index)) return false;
  const Alternative& alt = info.alts[index];
  void* const a = alt.emplace(u);
  Reader::LooseScope loose(r);
  const std::string expected = fmt::format("struct variant {}::{}", info.name, variant_name(info, index));
  // A variant without a record reads against an empty field list, so any element after the tag
  // fails the length check.
  static constexpr RecordInfo no_fields{};
  return read_elements(r, alt.record != nullptr ? *alt.record : no_fields, a, expected, first);
}

}  // namespace

// Accepts an object, or an array when the record declares an array form. Any other value gives a
// type error naming "struct" and the record's name.
bool read_record(Reader& r, const RecordInfo& info, void* record) {
  switch (r.peek()) {
    case Kind::object: {
      if (!r.begin_object({})) return false;
      // A record with an inline union reads all its content the way set-aside content is read.
      Reader::LooseScope loose(r, info.union_count > 0);
      RecordState state(info, record);
      bool first = true;
      bool end = false;
      std::string_view key;
      for (;;) {
        if (!r.member(first, key, end)) return false;
        if (end) break;
        if (!state.member(r, key)) return false;
      }
      return state.finish(r);
    }
    case Kind::array:
      if (info.array_form) {
        if (!r.begin_array({})) return false;
        bool first = true;
        return read_elements(r, info, record, fmt::format("struct {}", info.name), first);
      }
      break;
    default: break;
  }
  return r.fail_type(fmt::format("struct {}", info.name));
}

// An empty content key means internal tagging, which accepts an object or an array. Adjacent
// tagging accepts only an object.
bool read_union(Reader& r, const UnionInfo& info, void* u) {
  const bool internal = info.content.empty();
  switch (r.peek()) {
    case Kind::object: return internal ? read_internal(r, info, u) : read_adjacent(r, info, u);
    case Kind::array:
      if (internal) return read_union_array(r, info, u);
      break;
    default: break;
  }
  return r.fail_type(fmt::format("{} tagged enum {}", internal ? "internally" : "adjacently", info.name));
}

// Accepts a string word, or a one-key object {"word": null}; under loose rules {"word": {}} is
// also accepted. For a tag under loose rules, an integer position is accepted too. index receives
// the slot of the match.
bool read_word(Reader& r, const std::string_view* words, std::size_t count, std::string_view name, bool tag,
               std::size_t& index) {
  const auto find = [&](std::string_view w) {
    for (std::size_t i = 0; i < count; ++i) {
      if (same(words[i], w)) return i;
    }
    return npos;
  };
  switch (r.peek()) {
    case Kind::string: {
      std::string_view w;
      if (!r.string_view(w)) return false;
      index = find(w);
      if (index == npos) return r.fail(unknown_variant(w, words, count));
      return true;
    }
    case Kind::object: {
      if (!r.begin_object({})) return false;
      bool first = true;
      bool end = false;
      std::string_view key;
      if (!r.member(first, key, end)) return false;
      // An empty object names no variant.
      if (end) return r.fail("invalid value: map, expected map with a single key");
      index = find(key);
      if (index == npos) return r.fail_at(r.key_end(), unknown_variant(key, words, count));
      const Kind value = r.peek();
      if (value == Kind::null) {
        if (!r.null()) return false;
      } else if (value == Kind::object && r.loose()) {
        if (!r.begin_object({})) return false;
        bool inner_first = true;
        bool inner_end = false;
        std::string_view inner_key;
        if (!r.member(inner_first, inner_key, inner_end)) return false;
        if (!inner_end) return r.fail("invalid type: map, expected unit");
      } else {
        return r.fail_type("unit");
      }
      // The object must close right after its single member.
      if (!r.member(first, key, end)) return false;
      if (!end) return r.fail("invalid value: map, expected map with a single key");
      return true;
    }
    case Kind::integer:
      if (tag && r.loose()) {
        Number n;
        if (!r.number(n, "variant identifier")) return false;
        // With 3 words, 2 selects index 2. Both 3 and -1 fail with "expected variant index 0 <= i
        // < 3".
        if (n.form == Number::Form::unsigned_integer && n.u < count) {
          index = static_cast<std::size_t>(n.u);
          return true;
        }
        return r.fail(fmt::format("invalid value: {}, expected variant index 0 <= i < {}", describe(n), count));
      }
      break;
    default: break;
  }
  // The expected-type text depends on the context: "variant identifier" for a tag, "string or map"
  // under loose rules, and "enum" with the name otherwise.
  if (tag) return r.fail_type("variant identifier");
  if (r.loose()) return r.fail_type("string or map");
  return r.fail_type(fmt::format("enum {}", name));
}

}  // namespace json::detail
