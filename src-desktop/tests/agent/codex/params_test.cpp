/*
 * Tests that the parameter builders turn a runtime mode, a model selection, text and image
 * attachments into the JSON bodies for thread start, turn start, steer, interrupt, rename and
 * initialize. Results are compared as parsed JSON values, so key order and whitespace in the
 * expected literals do not matter. The tests also check how a server reply refines the requested
 * selection and how a turn fills gaps from the session selection. Finally, they check how error
 * payloads are classified as sign-in or usage-limit failures.
 */
#include "agent/codex/params.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace agent::codex {
namespace agent_codex_params_test {
namespace {

using model::ModelSelection;
using model::RuntimeMode;

// Parses an expected literal so that comparisons are structural rather than textual; a malformed
// literal throws and fails the test.
boost::json::value json(std::string_view text) { return boost::json::parse(text); }

// Builds an image attachment with a stored path, the image kind and a fixed data string; the
// encoders emit only the path as a localImage entry, so the data never shows up in expected JSON.
attachments::TurnImage image(std::string path) {
  attachments::TurnImage out;
  out.attachment.stored_path = std::move(path);
  out.attachment.kind = model::Attachment::Kind::image;
  out.data = "aGk=";
  return out;
}

// Pins the mode table: each mode chooses an approval policy, a sandbox string and a reviewer. For
// example, auto_ differs from auto_accept_edits only in approvalsReviewer "auto_review". The
// config flag and serviceTier stay the same in all four rows.
TEST(CodexParams, ThreadStartFollowsTheModeTable) {
  struct Case {
    RuntimeMode mode;
    const char* expected;
  };
  const Case cases[] = {
      {RuntimeMode::approval_required,
       R"({"cwd":"/w","approvalPolicy":"untrusted","sandbox":"read-only","approvalsReviewer":"user",
           "config":{"tools.update_plan.enabled":true},"model":"gpt-5","serviceTier":"default"})"},
      {RuntimeMode::auto_accept_edits,
       R"({"cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write","approvalsReviewer":"user",
           "config":{"tools.update_plan.enabled":true},"model":"gpt-5","serviceTier":"default"})"},
      {RuntimeMode::auto_,
       R"({"cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write","approvalsReviewer":"auto_review",
           "config":{"tools.update_plan.enabled":true},"model":"gpt-5","serviceTier":"default"})"},
      {RuntimeMode::full_access,
       R"({"cwd":"/w","approvalPolicy":"never","sandbox":"danger-full-access","approvalsReviewer":"user",
           "config":{"tools.update_plan.enabled":true},"model":"gpt-5","serviceTier":"default"})"},
  };
  for (const Case& c : cases) {
    // The mode is streamed as an int so that a failing row can be told apart in the output.
    EXPECT_EQ(boost::json::value(thread_start_params("/w", c.mode, ModelSelection{.model = "gpt-5"})), json(c.expected))
        << static_cast<int>(c.mode);
  }
  // No model: no "model" key, the tier still there.
  EXPECT_EQ(boost::json::value(thread_start_params("/w", RuntimeMode::full_access,
                                                   ModelSelection{.options = {{"speed", "fast"}}})),
            json(R"({"cwd":"/w","approvalPolicy":"never","sandbox":"danger-full-access","approvalsReviewer":"user",
                     "config":{"tools.update_plan.enabled":true},"serviceTier":"priority"})"));
}

// Only the exact value "fast" under the key "speed" selects "priority". The match is case
// sensitive, so "Fast" falls back to "default", and so do "slow" and an empty selection.
TEST(CodexParams, ServiceTierOnlyForSpeedFast) {
  EXPECT_EQ(service_tier(ModelSelection{.options = {{"speed", "fast"}}}), "priority");
  EXPECT_EQ(service_tier(ModelSelection{.options = {{"speed", "Fast"}}}), "default");
  EXPECT_EQ(service_tier(ModelSelection{.options = {{"speed", "slow"}}}), "default");
  EXPECT_EQ(service_tier(ModelSelection{}), "default");
}

// Unlike thread start, turn start sends sandboxPolicy as an object whose camelCase type comes from
// the mode. An empty context string omits additionalContext entirely.
TEST(CodexParams, TurnStart) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<attachments::TurnImage> images;
    RuntimeMode mode;
    ModelSelection selection;
    std::string context;
    const char* expected;
  };
  // First row: an effort adds a top-level effort and fills reasoning_effort inside
  // collaborationMode. Second row: no effort leaves reasoning_effort null. Third row: no model
  // drops both model and collaborationMode, yet the empty effort string is still sent as "".
  // Fourth row: empty text with no images yields an empty input array, and the text entry is
  // dropped whenever the text is empty.
  const Case cases[] = {
      {"model with effort and context",
       "Current user request:\nhi",
       {image("/a/1.png")},
       RuntimeMode::auto_,
       ModelSelection{.model = "gpt-5", .options = {{"effort", "high"}, {"speed", "fast"}}},
       "be brief",
       R"({"threadId":"t1","input":[{"type":"text","text":"Current user request:\nhi"},
                                    {"type":"localImage","path":"/a/1.png"}],
           "approvalPolicy":"on-request","approvalsReviewer":"auto_review",
           "sandboxPolicy":{"type":"workspaceWrite"},"model":"gpt-5",
           "collaborationMode":{"mode":"default","settings":{"model":"gpt-5","reasoning_effort":"high",
                                                             "developer_instructions":null}},
           "serviceTier":"priority","effort":"high",
           "additionalContext":{"vantrel":{"kind":"application","value":"be brief"}}})"},
      {"model without effort",
       "x",
       {},
       RuntimeMode::approval_required,
       ModelSelection{.model = "gpt-5"},
       "",
       R"({"threadId":"t1","input":[{"type":"text","text":"x"}],"approvalPolicy":"untrusted",
           "approvalsReviewer":"user","sandboxPolicy":{"type":"readOnly"},"model":"gpt-5",
           "collaborationMode":{"mode":"default","settings":{"model":"gpt-5","reasoning_effort":null,
                                                             "developer_instructions":null}},
           "serviceTier":"default"})"},
      {"no model, empty effort, only an image",
       "",
       {image("/a/2.png")},
       RuntimeMode::full_access,
       ModelSelection{.options = {{"effort", ""}}},
       "",
       R"({"threadId":"t1","input":[{"type":"localImage","path":"/a/2.png"}],"approvalPolicy":"never",
           "approvalsReviewer":"user","sandboxPolicy":{"type":"dangerFullAccess"},"serviceTier":"default",
           "effort":""})"},
      {"nothing to send",
       "",
       {},
       RuntimeMode::auto_accept_edits,
       ModelSelection{},
       "",
       R"({"threadId":"t1","input":[],"approvalPolicy":"on-request","approvalsReviewer":"user",
           "sandboxPolicy":{"type":"workspaceWrite"},"serviceTier":"default"})"},
  };
  // Each row is tagged with its name so that a failure points at the scenario.
  for (const Case& c : cases) {
    EXPECT_EQ(boost::json::value(turn_start_params("t1", c.text, c.images, c.mode, c.selection, c.context)),
              json(c.expected))
        << c.name;
  }
}

// Steer lists the text entry before image entries and names the turn under expectedTurnId, while
// interrupt names it under turnId. Initialize takes only the version string and requests the
// experimentalApi capability.
TEST(CodexParams, SteerInterruptRenameAndInitialize) {
  const std::vector<attachments::TurnImage> images{image("/i.png")};
  EXPECT_EQ(boost::json::value(turn_steer_params("t1", "turn-1", "more", images)),
            json(R"({"threadId":"t1","expectedTurnId":"turn-1",
                     "input":[{"type":"text","text":"more"},{"type":"localImage","path":"/i.png"}]})"));
  EXPECT_EQ(boost::json::value(turn_interrupt_params("t1", "turn-1")), json(R"({"threadId":"t1","turnId":"turn-1"})"));
  EXPECT_EQ(boost::json::value(rename_params("t1", "New")), json(R"({"threadId":"t1","name":"New"})"));
  EXPECT_EQ(boost::json::value(initialize_params("1.2.3")),
            json(R"({"clientInfo":{"name":"vantrel","title":"Vantrel","version":"1.2.3"},
                     "capabilities":{"experimentalApi":true}})"));
}

// effective_selection lets a string model and a string reasoningEffort from the reply replace the
// requested values while other options such as speed are kept. A non-string model or a null effort
// leaves the request unchanged. An effort alone adds the effort option to an empty selection.
TEST(CodexParams, SelectionsFromTheThreadAndTheSession) {
  const ModelSelection requested{.model = "asked", .options = {{"effort", "low"}, {"speed", "fast"}}};
  EXPECT_EQ(effective_selection(requested, json(R"({"thread":{"id":"t"},"model":"real","reasoningEffort":"high"})")),
            (ModelSelection{.model = "real", .options = {{"effort", "high"}, {"speed", "fast"}}}));
  EXPECT_EQ(effective_selection(requested, json(R"({"model":5,"reasoningEffort":null})")), requested);
  EXPECT_EQ(effective_selection(ModelSelection{}, json(R"({"reasoningEffort":"medium"})")),
            (ModelSelection{.options = {{"effort", "medium"}}}));

  // completed_selection copies only the model and the effort from the session, so the session's
  // speed option is not carried into the first result.
  const ModelSelection session{.model = "s-model", .options = {{"effort", "high"}, {"speed", "fast"}}};
  // An empty model takes the session's; a missing effort takes the session's; nothing else is copied.
  EXPECT_EQ(completed_selection(ModelSelection{}, session),
            (ModelSelection{.model = "s-model", .options = {{"effort", "high"}}}));
  // The turn's own effort wins.
  EXPECT_EQ(completed_selection(ModelSelection{.model = "t", .options = {{"effort", "low"}}}, session),
            (ModelSelection{.model = "t", .options = {{"effort", "low"}}}));
}

// A payload counts as signed out when codexErrorInfo is the string "unauthorized" or holds, under
// any key, an object whose httpStatusCode is the integer 401. A 403, the string "401", the float
// 401.0, other strings, null, and a bare top-level string all do not count.
TEST(CodexParams, SignInTest) {
  struct Case {
    const char* error;
    bool signed_out;
  };
  const Case cases[] = {
      {R"({"codexErrorInfo":"unauthorized"})", true},
      {R"({"codexErrorInfo":{"responseStreamFailed":{"httpStatusCode":401}}})", true},
      {R"({"codexErrorInfo":{"a":1,"other":{"httpStatusCode":401}}})", true},
      {R"({"codexErrorInfo":{"responseStreamFailed":{"httpStatusCode":403}}})", false},
      {R"({"codexErrorInfo":{"responseStreamFailed":{"httpStatusCode":"401"}}})", false},
      {R"({"codexErrorInfo":{"responseStreamFailed":{"httpStatusCode":401.0}}})", false},
      {R"({"codexErrorInfo":"usageLimitExceeded"})", false},
      {R"({"codexErrorInfo":null})", false},
      {R"("unauthorized")", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_sign_in_error(json(c.error)), c.signed_out) << c.error;
}

TEST(CodexParams, TurnStartFailures) {
  using engine::contract::ProviderFailure;
  using engine::contract::ProviderFailureClass;
  // The rate-limit snapshot reports the primary window fully used, with resetsAt in epoch seconds;
  // the usage-limit case turns that value into the reset_at string.
  const boost::json::value snapshot = json(R"({"primary":{"usedPercent":100,"resetsAt":1700000000}})");

  // Both tests hold: the sign-in failure alone is kept.
  EXPECT_EQ(turn_start_failure("m", json(R"({"codexErrorInfo":{"usageLimitExceeded":{"httpStatusCode":401}}})"),
                               snapshot),
            (ProviderFailure{.class_ = ProviderFailureClass::provider_error,
                             .message = "m",
                             .code = "sign_in_required",
                             .retryable = false}));
  // Without a 401, usageLimitExceeded becomes a retryable usage_limit failure whose reset time is
  // read from the snapshot. The first case shows that a 401 inside the same object takes
  // precedence and gives a non-retryable sign_in_required failure with no reset time.
  EXPECT_EQ(turn_start_failure("m", json(R"({"codexErrorInfo":{"usageLimitExceeded":{}}})"), snapshot),
            (ProviderFailure{.class_ = ProviderFailureClass::usage_limit,
                             .message = "m",
                             .retryable = true,
                             .reset_at = "2023-11-14T22:13:20.000Z"}));
  // The plain string rateLimitExceeded is also classed as usage_limit; with a null snapshot,
  // reset_at stays unset.
  EXPECT_EQ(turn_start_failure("m", json(R"({"codexErrorInfo":"rateLimitExceeded"})"), nullptr),
            (ProviderFailure{.class_ = ProviderFailureClass::usage_limit, .message = "m", .retryable = true}));
  // An unrecognised error kind or a null error produces no failure at all.
  EXPECT_EQ(turn_start_failure("m", json(R"({"codexErrorInfo":"other"})"), snapshot), std::nullopt);
  EXPECT_EQ(turn_start_failure("m", nullptr, snapshot), std::nullopt);
}

}  // namespace
}  // namespace agent_codex_params_test
}  // namespace agent::codex
