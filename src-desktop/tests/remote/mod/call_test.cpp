/*
 * Checks remote::read_call against a table of texts: which ones read as a call and, for those, the
 * id, command and arguments read. An object with id, command and optional args is accepted, and so
 * is an array of id, command and optional args, with surrounding whitespace allowed. Wrong types,
 * out-of-range ids, extra or repeated keys, missing parts and trailing text are refused.
 */
#include "remote/mod/call.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace remote_mod_call_test {

struct Case {
  std::string_view text;
  bool read;
  std::uint64_t id = 0;
  std::string_view command = "";
  // Missing and null arguments both read as null, so this default covers the cases that omit them.
  std::string_view args = "null";
};

TEST(ReadCall, AcceptsExactlyTheCallForms) {
  const Case cases[] = {
      {R"({"id":1,"command":"get_status","args":{"path":"/r"}})", true, 1, "get_status", R"({"path":"/r"})"},
      {R"({"command":"x","args":[1],"id":5})", true, 5, "x", "[1]"},
      {R"({"id":2,"command":"git_version"})", true, 2, "git_version"},
      {R"({"id":2,"command":"git_version","args":null})", true, 2, "git_version"},
      {R"(  {"id":3,"command":"a"}  )", true, 3, "a"},
      {R"([3,"get_status"])", true, 3, "get_status"},
      {R"([4,"get_status",{"path":"/r"}])", true, 4, "get_status", R"({"path":"/r"})"},
      {R"({"id":18446744073709551615,"command":"a"})", true, 18446744073709551615ull, "a"},
      {R"({"id":0,"command":"a"})", true, 0, "a"},  // read; the session refuses id 0 itself
      // Malformed: each ends the session.
      {R"({"id":"1","command":"a"})", false},
      {R"({"id":1.0,"command":"a"})", false},
      {R"({"id":-1,"command":"a"})", false},
      {R"({"id":18446744073709551616,"command":"a"})", false},
      {R"({"id":1,"command":"a","extra":1})", false},
      {R"({"id":1,"id":2,"command":"a"})", false},
      {R"({"id":1,"command":"a","command":"b"})", false},
      {R"({"command":"a"})", false},
      {R"({"id":1})", false},
      {R"({"id":1,"command":7})", false},
      {R"({"id":1,"command":null})", false},
      {R"([3])", false},
      {R"([3,"a",null,4])", false},
      {R"({"id":1,"command":"a"} x)", false},
      {R"({"id":1,"command":"a"}{})", false},
      {R"("text")", false},
      {R"(7)", false},
      {R"()", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto call = remote::read_call(c.text);
    ASSERT_EQ(call.has_value(), c.read);
    // A text that does not read has no fields to compare.
    if (!call) continue;
    EXPECT_EQ(call->id, c.id);
    EXPECT_EQ(call->command, c.command);
    // Arguments are compared as serialised text, e.g. {"path":"/r"} or [1].
    EXPECT_EQ(boost::json::serialize(call->args), c.args);
  }
}

}  // namespace remote_mod_call_test
