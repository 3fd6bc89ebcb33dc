/*
 * Checks how a user's reply to a request is read into RequestResponse, from text or from a parsed
 * command argument. Fields are taken by key in any order and unknown keys are ignored. A decision
 * may be a snake_case string, a one-key object holding null, or the second element of the array
 * form. Null reads as absence for optionId, updatedInput and message, but is an error for
 * requestId, answers and secretAnswers. Error cases compare only a prefix of the message.
 */
#include "agent/model/response.hpp"

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace agent::model {
namespace agent_model_response_test {
namespace {

using model_test::failure;

TEST(RequestResponseArgument, FullAnswerReads) {
  // Keys are given out of order, and the extra key must be skipped without error.
  const auto read = read_request_response_value(boost::json::parse(
      R"({"secretAnswers":["pin"],"message":"no","updatedInput":{"cmd":"ls"},"answers":{"pin":"1234","b":[true]},)"
      R"("optionId":"o-1","decision":"option","requestId":"r-1","extra":1})"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->request_id, "r-1");
  EXPECT_EQ(read->decision, RequestDecision::option);
  EXPECT_EQ(read->option_id, "o-1");
  // answers is a map from question id to a JSON value, so a string and an array can sit side by
  // side.
  ASSERT_EQ(read->answers.size(), 2u);
  EXPECT_EQ(read->answers.begin()->first, "b");  // held by key
  EXPECT_EQ(read->answers.at("pin"), boost::json::value("1234"));
  EXPECT_EQ(read->updated_input, boost::json::parse(R"({"cmd":"ls"})"));
  EXPECT_EQ(read->message, "no");
  EXPECT_EQ(read->secret_answers, std::vector<std::string>{"pin"});
}

TEST(RequestResponseArgument, ReaderCases) {
  // error is matched as a prefix of the message, so a case may give only its start, as the
  // capitalized decision does.
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // A decision object must hold exactly one key whose value is null. A number is not a decision.
  // For the array form, a one-element array is refused while the two-element array read below
  // succeeds.
  const Case cases[] = {
      {"decision with hyphens", R"({"requestId":"r","decision":"allow-for-session"})",
       "unknown variant `allow-for-session`, expected one of `allow`, `allow_for_session`, `deny`, `cancel`, `option`, "
       "`answer`, `cleared`"},
      {"decision with a capital", R"({"requestId":"r","decision":"Allow"})", "unknown variant `Allow`"},
      {"decision as an object holding true", R"({"requestId":"r","decision":{"deny":true}})",
       "invalid type: boolean `true`, expected unit"},
      {"decision as an empty object", R"({"requestId":"r","decision":{}})",
       "invalid value: map, expected map with a single key"},
      {"decision as a number", R"({"requestId":"r","decision":2})", "invalid type: integer `2`, expected enum RequestDecision"},
      {"decision twice", R"({"requestId":"r","decision":"deny","decision":"deny"})", "duplicate field `decision`"},
      {"neither id nor decision names the id", R"({})", "missing field `requestId`"},
      {"no decision", R"({"requestId":"r"})", "missing field `decision`"},
      {"null request id", R"({"requestId":null,"decision":"deny"})", "invalid type: null, expected a string"},
      {"null answers", R"({"requestId":"r","decision":"answer","answers":null})", "invalid type: null, expected a map"},
      {"null secret answers", R"({"requestId":"r","decision":"answer","secretAnswers":null})",
       "invalid type: null, expected a sequence"},
      {"array form too short", R"(["r"])", "invalid length 1, expected struct RequestResponse with 7 elements"},
      {"not an object", R"("r")", "invalid type: string \"r\", expected struct RequestResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = failure(read_request_response(c.text));
    // The whole message is printed when the prefix does not match.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << got;
  }
}

TEST(RequestResponseArgument, AbsentAndNullFields) {
  // Only requestId and decision are required; the other five fields default to empty.
  const auto bare = read_request_response_value(boost::json::parse(R"({"requestId":"r","decision":"answer"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, (RequestResponse{"r", RequestDecision::answer, {}, {}, {}, {}, {}}));

  // Null on these three optional fields gives the same response as leaving them out.
  const auto nulls = read_request_response_value(
      boost::json::parse(R"({"requestId":"r","decision":"allow_for_session","optionId":null,"updatedInput":null,"message":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, (RequestResponse{"r", RequestDecision::allow_for_session, {}, {}, {}, {}, {}}));

  // Any other value is a replacement input, false and {} included.
  for (const std::string_view input : {"false", "{}", "0", R"("")"}) {
    // For example, "updatedInput":false reads as the JSON value false, not as an absent input.
    const auto read = read_request_response_value(
        boost::json::parse(std::string(R"({"requestId":"r","decision":"allow","updatedInput":)") + std::string(input) + "}"));
    ASSERT_TRUE(read.has_value()) << input;
    EXPECT_EQ(read->updated_input, boost::json::parse(input)) << input;
  }

  // The one-key object form {"deny":null} reads as the deny decision.
  const auto one_key = read_request_response_value(boost::json::parse(R"({"requestId":"r","decision":{"deny":null}})"));
  ASSERT_TRUE(one_key.has_value());
  EXPECT_EQ(one_key->decision, RequestDecision::deny);

  // In the array form the request id comes first and the decision second.
  const auto array = read_request_response(R"(["r","cancel"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->decision, RequestDecision::cancel);
}

}  // namespace
}  // namespace agent_model_response_test
}  // namespace agent::model
