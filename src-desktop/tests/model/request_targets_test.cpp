/*
 * Checks the JSON form of request targets. The writer emits defaultBase and then branchBases, with
 * branch keys in byte order. read_request_targets_map parses raw text keyed by repository path. It
 * tolerates unknown keys and a missing defaultBase, and refuses a missing branchBases, a key
 * repeated inside one record, non-string bases and a top level that is not an object. It also
 * checks the indentation rules of json::write_pretty.
 */
#include "model/request_targets.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model/json/pretty.hpp"

namespace model_request_targets_test {

namespace {

TEST(RequestTargetsJson, WrittenInKeyOrderAndReadStrictly) {
  EXPECT_EQ(model::to_json(model::RequestTargets{}), R"({"defaultBase":null,"branchBases":{}})");
  // The input order deliberately differs from byte order, so the output checks that the writer
  // sorts the keys.
  const model::RequestTargets targets{"main", {{"zeta", "main"}, {"Alpha", "develop"}, {"\xc3\xa9t\xc3\xa9", "main"}}};
  // Branch keys in byte order: upper case before lower case before non-ASCII.
  EXPECT_EQ(model::to_json(targets),
            R"({"defaultBase":"main","branchBases":{"Alpha":"develop","zeta":"main","été":"main"}})");

  const auto read = model::read_request_targets_map(
      R"({"/r/.git":{"branchBases":{"a":"b"}},"/q/.git":{"defaultBase":"x","branchBases":{}},"/r/.git":{"defaultBase":null,"branchBases":{},"other":1}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // A repository key given twice keeps the later entry; a missing default reads as none.
  EXPECT_EQ(*read, (model::RequestTargetsMap{{"/q/.git", {"x", {}}}, {"/r/.git", {}}}));
  // branchBases is required even though defaultBase may be absent.
  EXPECT_FALSE(model::read_request_targets_map(R"({"/r/.git":{"defaultBase":"main"}})").has_value());
  // A key repeated inside one record is refused, unlike a repository key repeated at the top
  // level.
  EXPECT_FALSE(model::read_request_targets_map(R"({"/r/.git":{"branchBases":{},"branchBases":{}}})").has_value());
  EXPECT_FALSE(model::read_request_targets_map(R"({"/r/.git":{"branchBases":{"a":1}}})").has_value());
  EXPECT_FALSE(model::read_request_targets_map(R"([])").has_value());
}

TEST(PrettyJson, IndentsEveryMemberAndElement) {
  EXPECT_EQ(json::write_pretty(boost::json::parse("{}")), "{}");
  EXPECT_EQ(json::write_pretty(boost::json::parse("[]")), "[]");
  EXPECT_EQ(json::write_pretty(boost::json::parse(R"({"b":[1,-2,2.5,true,null,{}],"a":{"k":"q\"\\\n\u00e9"}})")),
            "{\n  \"b\": [\n    1,\n    -2,\n    2.5,\n    true,\n    null,\n    {}\n  ],\n"
            "  \"a\": {\n    \"k\": \"q\\\"\\\\\\n\xc3\xa9\"\n  }\n}");
}

}  // namespace

}  // namespace model_request_targets_test
