// The effect request's stored JSON: its written form per tag and the rules of reading it back.

#include "agent/engine/effects/request_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace agent::engine::effects {
namespace agent_engine_effects_request_test {
namespace {

// One alternative of the request, paired with the exact text to_json must write for it.
struct FormCase {
  EffectRequest request;
  std::string_view text;
};

TEST(EffectRequestForm, WritesTypeFirstThenTheFieldsInOrder) {
  // The last case's id holds a quote, which must be written as \" and read back unchanged.
  const std::vector<FormCase> cases{
      {request::ProviderTurnStart{"r1"}, R"({"type":"provider-turn.start","runId":"r1"})"},
      {request::ProviderTurnInterrupt{"r1", "pt1"},
       R"({"type":"provider-turn.interrupt","runId":"r1","providerTurnId":"pt1"})"},
      {request::ProviderTurnSteer{"s1", "p1", "pt1", "m1"},
       R"({"type":"provider-turn.steer","providerSessionId":"s1","providerThreadId":"p1","providerTurnId":"pt1","messageId":"m1"})"},
      {request::ProviderSessionDetach{"s1"}, R"({"type":"provider-session.detach","providerSessionId":"s1"})"},
      {request::CheckpointCapture{"r1", "sc1"}, R"({"type":"checkpoint.capture","runId":"r1","scopeId":"sc1"})"},
      {request::RuntimeRequestRespond{"q\"1"}, R"({"type":"runtime-request.respond","requestId":"q\"1"})"},
  };
  // Ties the list to the number of alternatives, so a new request type with no case here makes the
  // test fail.
  ASSERT_EQ(cases.size(), effect_type_count);
  for (const FormCase& c : cases) {
    EXPECT_EQ(to_json(c.request), c.text);
    // Each written text is read back and must equal the request it came from.
    auto back = read_effect_request(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.request);
    // type_name gives the word at the alternative's index, so the words list follows the variant's
    // order.
    EXPECT_EQ(back->type_name(), json::Union<EffectRequest>::words[c.request.index()]);
  }
}

struct ReadCase {
  std::string_view name;
  std::string_view text;
  // Empty: it reads; else a part of the error message.
  std::string_view error;
};

// The tag may come after the fields, unknown keys are ignored, a positional array is accepted and
// trailing white space is allowed. Missing, repeated or unknown names and trailing text must fail,
// and the message must name the offending part.
TEST(EffectRequestForm, ReadingRules) {
  const std::vector<ReadCase> cases{
      {"tag last", R"({"runId":"r1","scopeId":"s","type":"checkpoint.capture"})", ""},
      {"extra key ignored", R"({"type":"provider-turn.start","runId":"r1","providerTurnId":"x","other":[1]})", ""},
      {"array form", R"(["provider-turn.interrupt","r1","pt1"])", ""},
      {"trailing white space", "{\"type\":\"provider-turn.start\",\"runId\":\"r1\"} \t\r\n", ""},
      {"missing field", R"({"type":"provider-turn.start"})", "runId"},
      {"missing tag", R"({"runId":"r1"})", "type"},
      {"repeated field", R"({"type":"provider-turn.start","runId":"r1","runId":"r2"})", "runId"},
      {"unknown tag", R"({"type":"provider-turn.pause","runId":"r1"})", "provider-turn.pause"},
      {"trailing text", R"({"type":"provider-turn.start","runId":"r1"} x)", "trailing"},
      {"not an object", R"("provider-turn.start")", "EffectRequest"},
  };
  for (const ReadCase& c : cases) {
    auto got = read_effect_request(c.text);
    if (c.error.empty()) {
      // gtest streams a message only when the check fails, so error() is only called when got
      // holds no value.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Only part of the message is required, so rewording around the name does not break a case.
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.name << ": " << got.error().message;
    }
  }
}

TEST(EffectRequestForm, AnUnknownTagListsTheSixTags) {
  auto got = read_effect_request(R"({"type":"effect.unknown"})");
  ASSERT_FALSE(got.has_value());
  // Every known tag word must appear in the message for an unknown tag.
  for (std::string_view tag : json::Union<EffectRequest>::words) {
    EXPECT_NE(got.error().message.find(tag), std::string::npos) << tag << " in " << got.error().message;
  }
}

}  // namespace
}  // namespace agent_engine_effects_request_test
}  // namespace agent::engine::effects
