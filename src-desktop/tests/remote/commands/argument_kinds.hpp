#pragma once

// The argument table's keys written by kind: a key of a plain type (text, boolean, counts, lists)
// gets its well-formed value and the values its type refuses from its kind; a model key names one
// value its type reads and others it refuses. `check` runs the table through argument_table.hpp's
// refused calls, remotely and as the window.
//
//   remote_argument_table::check(routing, {{"stage_files", {{"path", Kind::text}, {"stage", Kind::boolean}}}});

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "remote/commands/argument_table.hpp"
#include "remote/commands/routing_fixture.hpp"

namespace remote_argument_table {

using boost::json::array;
using boost::json::object;
using boost::json::value;

enum class Kind { text, optional_text, boolean, optional_boolean, u64, u16, texts, bytes, model, optional_model };

struct Key {
  std::string name;
  Kind kind;
  // For a model value: one the type reads, and others it refuses.
  value good = nullptr;
  std::vector<value> bad = {};
};

struct Command {
  std::string name;
  std::vector<Key> keys;
};

using remote_test::invalid;

inline bool optional(Kind kind) {
  return kind == Kind::optional_text || kind == Kind::optional_boolean || kind == Kind::optional_model;
}

inline value good_of(const Key& key) {
  switch (key.kind) {
    case Kind::text:
    case Kind::optional_text:
      return value("/nowhere/open");
    case Kind::boolean:
    case Kind::optional_boolean:
      return value(true);
    case Kind::u64:
      return value(UINT64_MAX);
    case Kind::u16:
      return value(65535);
    case Kind::texts:
      return array{"a", ""};
    case Kind::bytes:
      return array{0, 255};
    case Kind::model:
    case Kind::optional_model:
      return key.good;
  }
  return nullptr;
}

// Values of a form the key's type refuses (null, for a required key, the table adds itself).
inline std::vector<value> bad_of(const Key& key) {
  std::vector<value> out;
  switch (key.kind) {
    case Kind::text:
    case Kind::optional_text:
      out = {value(1), value(true), array{"a"}, object{}};
      break;
    case Kind::boolean:
    case Kind::optional_boolean:
      out = {value("true"), value(1), value(0)};
      break;
    case Kind::u64:
      out = {value(-1), value(3.0), value(1e3), value("7"), value(true)};
      break;
    case Kind::u16:
      out = {value(65536), value(-1), value(2.0), value("80")};
      break;
    case Kind::texts:
      out = {value("a"), array{1}, array{"a", nullptr}, object{}};
      break;
    case Kind::bytes:
      out = {value("aGk="), array{256}, array{-1}, array{"a"}, array{1.0}};
      break;
    case Kind::model:
    case Kind::optional_model:
      out = key.bad;
      break;
  }
  return out;
}

// Every check of the table; failures name the command and the arguments.
inline void check(remote_test::Routing& routing, const std::vector<Command>& commands) {
  std::vector<remote_test::Declared> table;
  for (const Command& command : commands) {
    remote_test::Declared declared{command.name, {}};
    for (const Key& key : command.keys) {
      auto refused = bad_of(key);
      remote_test::Key entry{key.name, good_of(key), refused.empty() ? value() : refused.front(), optional(key.kind)};
      if (!refused.empty()) entry.more_bad.assign(refused.begin() + 1, refused.end());
      declared.keys.push_back(std::move(entry));
    }
    table.push_back(std::move(declared));
  }
  remote_test::expect_refused_calls(routing, table);
}

}  // namespace remote_argument_table
