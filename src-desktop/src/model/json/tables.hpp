#pragma once

// The run-time description of records and tagged unions that the templates of json/codec.hpp
// build at compile time from the declarations, and the non-template readers that walk them. Keeping
// the object walk out of the templates keeps each declared record down to a table and one small
// function per field.

#include <cstddef>
#include <string_view>

#include "model/json/declare.hpp"

namespace json::detail {

struct Slot {
  std::string_view key;
  bool (*read)(Reader&, void* record) = nullptr;
  bool may_miss = false;  // the key may be left out
  bool tail_ok = false;   // the value may be left out at the end of the array form
};

struct UnionInfo;

// A tagged union whose keys stand inline in the record.
struct FlatUnion {
  const UnionInfo* info = nullptr;
  void* (*locate)(void* record) = nullptr;
};

struct RecordInfo {
  std::string_view name;
  const Slot* slots = nullptr;  // own fields and those of inline records, in declaration order
  std::size_t count = 0;
  const FlatUnion* unions = nullptr;
  std::size_t union_count = 0;
  bool deny_unknown = false;
  bool array_form = true;  // no inline parts
  bool longer_array_trails = false;  // values past the last field fail as trailing characters
};

struct Alternative {
  const RecordInfo* record = nullptr;         // the internal form reads these fields
  void* (*emplace)(void* u) = nullptr;        // makes this alternative current, returns it
  bool (*read_content)(Reader&, void* u) = nullptr;  // the adjacent form's content
  bool unit = false;                          // nothing beside the tag
};

struct UnionInfo {
  std::string_view name;
  std::string_view tag;
  std::string_view content;  // empty: the internal form
  const std::string_view* words = nullptr;
  std::size_t count = 0;
  const Alternative* alts = nullptr;
  const std::string_view* variant_names = nullptr;
};

bool read_record(Reader& r, const RecordInfo& info, void* record);
bool read_union(Reader& r, const UnionInfo& info, void* u);
// An enumeration word (`tag` false) or a union tag (`tag` true): a string, a one-key object
// {"word": null}, and in loose reading {"word": {}} and, for a tag, the position.
bool read_word(Reader& r, const std::string_view* words, std::size_t count, std::string_view name,
               bool tag, std::size_t& index);

}  // namespace json::detail
