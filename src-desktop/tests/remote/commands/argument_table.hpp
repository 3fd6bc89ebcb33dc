#pragma once

// The argument check of a family of routed commands, from each command's keys in reading order:
// null and an empty object name the first required key; each key given a value of a form its type
// refuses (the keys before it well formed, the ones after it absent) names that key; a required key
// left out names it too. Nothing runs in any of these calls, so the repository needs no setup.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "model/json/codec.hpp"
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

inline std::string invalid(std::string_view key) {
  return json::write_sorted(value(boost::json::string("Invalid argument: " + std::string(key))));
}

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

// Values of a form the key's type refuses; for a required key null is one of them.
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
  if (!optional(key.kind)) out.emplace_back(nullptr);
  return out;
}

// Every check of the table; failures name the command and the arguments.
inline void check(remote_test::Routing& routing, const std::vector<Command>& commands) {
  for (const Command& command : commands) {
    std::string first;
    for (const Key& key : command.keys) {
      if (!optional(key.kind)) {
        first = key.name;
        break;
      }
    }
    if (first.empty()) continue;
    for (const value& args : {value(nullptr), value(object{}), value(object{{"unasked", 1}})})
      EXPECT_EQ(remote_test::wire(routing.call(command.name, args)), invalid(first))
          << command.name << " " << boost::json::serialize(args);
    object before;
    for (const Key& key : command.keys) {
      if (!optional(key.kind)) {
        EXPECT_EQ(remote_test::wire(routing.call(command.name, before)), invalid(key.name))
            << command.name << " without " << key.name;
      }
      for (const value& bad : bad_of(key)) {
        object args = before;
        args[key.name] = bad;
        EXPECT_EQ(remote_test::wire(routing.call(command.name, args)), invalid(key.name))
            << command.name << " " << boost::json::serialize(args);
      }
      // A key that differs only in case is absent.
      std::string shouted = key.name;
      shouted[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouted[0])));
      if (!optional(key.kind)) {
        object args = before;
        args[shouted] = good_of(key);
        EXPECT_EQ(remote_test::wire(routing.call(command.name, args)), invalid(key.name))
            << command.name << " " << boost::json::serialize(args);
      }
      before[key.name] = good_of(key);
    }
  }
}

}  // namespace remote_argument_table
