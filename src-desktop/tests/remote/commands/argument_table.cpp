/*
 * Generates, from a table of declared argument keys, the calls that each routed command must
 * refuse, and checks that both the remote route and the window route refuse them on the expected
 * key. `refused_calls` builds an object of well-formed values one key at a time, so each bad value
 * is tried only after every earlier key is valid. `expect_refused_calls` routes each generated
 * call remotely and then as the window. `well_formed` gives the object with every key good.
 */
#include "remote/commands/argument_table.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "model/json/codec.hpp"

namespace remote_test {

using boost::json::object;
using boost::json::value;

// The text is written as a sorted JSON string, the way the wire writes it, so it compares equal to
// `wire()` of an error answer.
std::string refusal(std::string_view text) { return json::write_sorted(value(boost::json::string(text))); }
std::string invalid(std::string_view key) { return refusal("Invalid argument: " + std::string(key)); }

std::vector<RefusedCall> refused_calls(const Declared& declared) {
  std::vector<RefusedCall> out;
  if (declared.keys.empty()) return out;
  const Key& first = declared.keys.front();
  // Null, `{}` and an object of only unasked members name the first key only when that key is
  // required; an optional first key may legitimately be absent.
  if (!first.optional) {
    out.push_back({declared.command, nullptr, first.name, first.channel});
    out.push_back({declared.command, object{}, first.name, first.channel});
    out.push_back({declared.command, object{{"unasked", 1}}, first.name, first.channel});
  }
  object before;
  for (const Key& key : declared.keys) {
    auto with = [&](std::string_view name, value given) {
      object args = before;
      args[name] = std::move(given);
      return value(std::move(args));
    };
    // An optional key without a refused value (null means "not given" for it) has no such call.
    if (!(key.optional && key.bad.is_null())) out.push_back({declared.command, with(key.name, key.bad), key.name, key.channel});
    for (const value& bad : key.more_bad) out.push_back({declared.command, with(key.name, bad), key.name, key.channel});
    // A required key also gets three extra calls: null, left out with an unrelated member in its
    // place, and its good value under a name whose first letter is upper-cased (for example
    // "newName" becomes "NewName").
    if (!key.optional) {
      out.push_back({declared.command, with(key.name, nullptr), key.name, key.channel});
      // Left out, with an unrelated member beside the keys read before it.
      out.push_back({declared.command, with("unrelated", boost::json::array{1, 2}), key.name, key.channel});
      // Given under a name that differs only in case: absent.
      std::string shouted = key.name;
      shouted[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouted[0])));
      out.push_back({declared.command, with(shouted, key.good), key.name, key.channel});
    }
    // `before` grows only after this key's calls, so later keys see this one well formed.
    before[key.name] = key.good;
  }
  return out;
}

void expect_refused_calls(Routing& routing, const std::vector<Declared>& table) {
  using agent::engine::policy::Caller;
  for (const Declared& declared : table) {
    for (const RefusedCall& c : refused_calls(declared)) {
      const std::string context = c.command + " " + boost::json::serialize(c.args);
      EXPECT_EQ(wire(routing.call(c.command, c.args)), invalid(c.key)) << context;
      // A channel key skips the window check, since `remote_only` is set from `channel`.
      if (c.remote_only) continue;
      auto desktop = routing.call(c.command, c.args, Caller::Window);
      ASSERT_FALSE(desktop) << context;
      ASSERT_TRUE(desktop.error().is_string()) << context;
      // The window's error must start with the key in the form "invalid args `name`".
      EXPECT_TRUE(std::string_view(desktop.error().as_string()).starts_with("invalid args `" + c.key + "`"))
          << context << " answered on the desktop " << wire(desktop);
    }
  }
}

value well_formed(const Declared& declared) {
  object args;
  for (const Key& key : declared.keys) args[key.name] = key.good;
  return args;
}

}  // namespace remote_test
