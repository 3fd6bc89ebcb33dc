#pragma once

// The argument keys of routed commands, as a table from which the refused calls are generated: for
// each command, null, an empty object and an object of unasked members name its first required key;
// for each key in turn, with the keys before it well formed, each value of a wrong type (and, for a
// required key, null, leaving it out and giving it under a name that differs only in case) names
// that key. None of these calls reaches the command's body, so none changes anything.
// The same call made by the desktop window must fail on the same key: both read one declaration.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "remote/commands/routing_fixture.hpp"

namespace remote_test {

struct Key {
  std::string name;
  boost::json::value good;
  boost::json::value bad;
  bool optional = false;
  // A channel: its remote form (a number) is not the window's, so only the remote answer is checked.
  bool channel = false;
  // Further values of a form the key's type refuses.
  std::vector<boost::json::value> more_bad = {};
};

struct Declared {
  std::string command;
  std::vector<Key> keys;
};

struct RefusedCall {
  std::string command;
  boost::json::value args;
  std::string key;
  bool remote_only = false;
};

std::vector<RefusedCall> refused_calls(const Declared& declared);

// Routes every refused call of `table` remotely (and as the window) and expects the key it names.
void expect_refused_calls(Routing& routing, const std::vector<Declared>& table);

// The arguments of `declared` with every key well formed.
boost::json::value well_formed(const Declared& declared);

// An error answer as the wire writes it.
std::string refusal(std::string_view text);
std::string invalid(std::string_view key);

}  // namespace remote_test
