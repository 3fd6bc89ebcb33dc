#include "remote/commands/argument_table.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "model/json/codec.hpp"

namespace remote_test {

using boost::json::object;
using boost::json::value;

std::string refusal(std::string_view text) { return json::write_sorted(value(boost::json::string(text))); }
std::string invalid(std::string_view key) { return refusal("Invalid argument: " + std::string(key)); }

std::vector<RefusedCall> refused_calls(const Declared& declared) {
  std::vector<RefusedCall> out;
  if (declared.keys.empty()) return out;
  const Key& first = declared.keys.front();
  if (!first.optional) {
    out.push_back({declared.command, nullptr, first.name, first.channel});
    out.push_back({declared.command, object{}, first.name, first.channel});
  }
  object before;
  for (const Key& key : declared.keys) {
    auto with = [&](value given) {
      object args = before;
      args[key.name] = std::move(given);
      return value(std::move(args));
    };
    out.push_back({declared.command, with(key.bad), key.name, key.channel});
    if (!key.optional) {
      out.push_back({declared.command, with(nullptr), key.name, key.channel});
      // Left out, with an unrelated member beside the keys read before it.
      object args = before;
      args["unrelated"] = value(boost::json::array{1, 2});
      out.push_back({declared.command, value(std::move(args)), key.name, key.channel});
    }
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
      if (c.remote_only) continue;
      auto desktop = routing.call(c.command, c.args, Caller::Window);
      ASSERT_FALSE(desktop) << context;
      ASSERT_TRUE(desktop.error().is_string()) << context;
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
