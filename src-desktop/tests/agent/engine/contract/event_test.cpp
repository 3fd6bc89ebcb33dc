// The domain event: its stored text (envelope keys, omissions, the body's "type" and "payload"), the
// reader's tolerance for key order and its refusals, every kind's round trip, and body equality.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agent/engine/contract/event.hpp"
#include "thread_test_support.hpp"

namespace agent_engine_contract_event_test {

namespace {

using namespace agent::engine::contract;
using thread_test::at;
using thread_test::without_position;

// Sets only some fields; the rest keep their defaults, which thread_payload shows, such as
// createdBy "user", runtimeMode "approval-required" and a null branch.
AppThread thread_record() {
  AppThread t;
  t.id = "t1";
  t.title = "Fix build";
  t.provider_instance_id = "claude-main";
  // The empty third member is left out, so modelSelection is written with only instanceId and
  // model.
  t.model_selection = {"claude-main", "sonnet", {}};
  t.worktree_path = "/w/t1";
  t.lineage.root_thread_id = "t1";
  t.created_at = at("2024-06-30T12:00:00.000Z");
  t.updated_at = at("2024-06-30T12:00:00.000Z");
  return t;
}

// The exact payload text of thread_record, reused in every thread event text. Reader cases cut its
// last character or erase its lineage, so it must end in its closing brace and keep that exact
// lineage text.
const std::string thread_payload =
    R"({"createdBy":"user","creationSource":"web","id":"t1","title":"Fix build",)"
    R"("providerInstanceId":"claude-main","modelSelection":{"instanceId":"claude-main","model":"sonnet"},)"
    R"("runtimeMode":"approval-required","interactionMode":"default","branch":null,"worktreePath":"/w/t1",)"
    R"("activeProviderThreadId":null,"lineage":{"parentThreadId":null,"relationshipToParent":null,)"
    R"("rootThreadId":"t1"},"forkedFrom":null,"createdAt":"2024-06-30T12:00:00.000Z",)"
    R"("updatedAt":"2024-06-30T12:00:00.000Z","archivedAt":null,"settledOverride":null,"settledAt":null})";

// No run, node, driver or provider instance is set, and created_text has no keys for them: unset
// envelope fields are left out, not written as null.
DomainEvent created_event() {
  DomainEvent e;
  e.id = "event:1";
  e.thread_id = "t1";
  e.occurred_at = at("2024-06-30T12:00:00.000Z");
  // make picks the kind by its template argument, and the payload type follows from it.
  e.body = DomainEventBody::make<DomainEventType::thread_created>(thread_record());
  return e;
}

// Envelope keys come first, then type and payload, the order to_json writes.
const std::string created_text = R"({"id":"event:1","threadId":"t1","occurredAt":"2024-06-30T12:00:00.000Z",)"
                                 R"("type":"thread.created","payload":)" + thread_payload + "}";

// reason is optional: unset, it is left out of the payload; set, it is written last.
DomainEvent detached_event(std::optional<std::string> reason) {
  DomainEvent e;
  e.id = "event:2";
  e.thread_id = "t1";
  e.run_id = "run-1";
  e.node_id = "node-1";
  e.driver = "codex";
  e.provider_instance_id = "codex-main";
  e.occurred_at = at("2024-06-30T12:30:00.250Z");
  e.body = DomainEventBody::make<DomainEventType::provider_session_detached>(
      ProviderSessionDetached{"ps-1", at("2024-06-30T12:29:59.000Z"), std::move(reason)});
  return e;
}

// Every kind's name in kind order, as expected in an unknown-name message; it must stay in step
// with names in the round-trip test.
const std::string all_names =
    "`thread.provider-switched`, `context-handoff.updated`, `context-transfer.created`, "
    "`context-transfer.updated`, `thread.created`, `thread.archived`, `thread.unarchived`, `thread.settled`, "
    "`thread.unsettled`, `thread.metadata-updated`, `thread.runtime-mode-updated`, "
    "`thread.interaction-mode-updated`, `thread.model-selection-updated`, `run.created`, `run.updated`, "
    "`run-attempt.created`, `run-attempt.updated`, `node.updated`, `subagent.updated`, "
    "`provider-session.attached`, `provider-session.updated`, `provider-session.detached`, "
    "`provider-thread.updated`, `provider-turn.updated`, `runtime-request.updated`, `message.updated`, "
    "`turn-item.updated`, `plan.updated`, `checkpoint-scope.created`, `checkpoint.captured`";

TEST(DomainEventJson, WritesTheEnvelopeThenTypeAndPayload) {
  EXPECT_EQ(to_json(created_event()), created_text);
  // With no reason, the detached payload has only the session id and time, while every envelope
  // key is set.
  EXPECT_EQ(to_json(detached_event(std::nullopt)),
            R"({"id":"event:2","threadId":"t1","runId":"run-1","nodeId":"node-1","driver":"codex",)"
            R"("providerInstanceId":"codex-main","occurredAt":"2024-06-30T12:30:00.250Z",)"
            R"("type":"provider-session.detached",)"
            R"("payload":{"providerSessionId":"ps-1","detachedAt":"2024-06-30T12:29:59.000Z"}})");
  EXPECT_EQ(to_json(detached_event("process exited")),
            R"({"id":"event:2","threadId":"t1","runId":"run-1","nodeId":"node-1","driver":"codex",)"
            R"("providerInstanceId":"codex-main","occurredAt":"2024-06-30T12:30:00.250Z",)"
            R"("type":"provider-session.detached","payload":{"providerSessionId":"ps-1",)"
            R"("detachedAt":"2024-06-30T12:29:59.000Z","reason":"process exited"}})");

  // append_json adds to what the string already holds, so the "[" stays in front.
  std::string appended = "[";
  append_json(appended, created_event());
  EXPECT_EQ(appended, "[" + created_text);
}

TEST(DomainEventJson, ValueFormCarriesTheTypeForTheEventRow) {
  for (const auto& event : {created_event(), detached_event("gone")}) {
    const auto value = to_json_value(event);
    // The value form must equal the parsed text form, and its "type" member must equal
    // type_name().
    EXPECT_EQ(value, boost::json::parse(to_json(event)));
    EXPECT_EQ(value.at("type").as_string(), event.body.type_name());
  }
}

// Every kind, built with a default payload, writes its own type name and reads back as the same
// kind: a name paired with the wrong position would show here.
TEST(DomainEventJson, EveryKindRoundTripsUnderItsOwnName) {
  // Builds one body per kind, for index 0 through domain_event_type_count - 1, each constructed in
  // place with a default payload.
  const auto bodies = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<DomainEventBody>{DomainEventBody(std::in_place_index<I>)...};
  }(std::make_index_sequence<domain_event_type_count>{});

  // Expected names by index; names[4] is thread.created, which the reader case giving the kind as
  // 4 relies on.
  const std::string_view names[] = {
      "thread.provider-switched", "context-handoff.updated", "context-transfer.created",
      "context-transfer.updated", "thread.created", "thread.archived", "thread.unarchived", "thread.settled",
      "thread.unsettled", "thread.metadata-updated", "thread.runtime-mode-updated",
      "thread.interaction-mode-updated", "thread.model-selection-updated", "run.created", "run.updated",
      "run-attempt.created", "run-attempt.updated", "node.updated", "subagent.updated",
      "provider-session.attached", "provider-session.updated", "provider-session.detached",
      "provider-thread.updated", "provider-turn.updated", "runtime-request.updated", "message.updated",
      "turn-item.updated", "plan.updated", "checkpoint-scope.created", "checkpoint.captured"};

  // For each index, the kind, its name, the written type key, the kind read back, full equality
  // and a second identical write must all agree.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    DomainEvent event = created_event();
    event.body = bodies[i];
    EXPECT_EQ(static_cast<std::size_t>(event.body.type()), i);
    EXPECT_EQ(event.body.type_name(), names[i]);
    const auto text = to_json(event);
    EXPECT_EQ(boost::json::parse(text).at("type").as_string(), names[i]);
    const auto back = read_domain_event(text);
    ASSERT_TRUE(back) << names[i] << ": " << back.error().message;
    EXPECT_EQ(back->body.index(), i) << names[i];
    EXPECT_EQ(*back, event) << names[i];
    EXPECT_EQ(to_json(*back), text) << names[i];
  }
}

// Stored texts that read as the canonical event, whatever their key order and extra keys.
TEST(DomainEventJson, ReadsKeysInAnyOrderAndNormalisesThem) {
  // The detached event without a reason, written canonically, is the expected output of both
  // detached cases.
  const std::string detached_canonical = to_json(detached_event(std::nullopt));
  struct Case {
    std::string_view name;
    std::string input;
    std::string written;
  };
  // Each input must read, then write exactly as the canonical text. Key order does not matter, and
  // "14:00:00+02:00" becomes "12:00:00.000Z". Null optional envelope keys and unknown keys
  // disappear. The kind may be a name, its index or a one-key object. The detached payload may be
  // an object or a positional array, where a missing reason reads as none.
  const std::vector<Case> cases = {
      {"payload before type",
       R"({"id":"event:1","threadId":"t1","occurredAt":"2024-06-30T12:00:00.000Z","payload":)" + thread_payload +
           R"(,"type":"thread.created"})",
       created_text},
      {"body first, envelope after",
       R"({"payload":)" + thread_payload +
           R"(,"type":"thread.created","occurredAt":"2024-06-30T14:00:00+02:00","threadId":"t1","id":"event:1"})",
       created_text},
      {"optional envelope keys null",
       R"({"id":"event:1","threadId":"t1","runId":null,"nodeId":null,"driver":null,"providerInstanceId":null,)"
       R"("occurredAt":"2024-06-30T12:00:00.000Z","type":"thread.created","payload":)" + thread_payload + "}",
       created_text},
      {"unknown keys beside the envelope and inside the payload",
       R"({"id":"event:1","sequence":12,"threadId":"t1","occurredAt":"2024-06-30T12:00:00.000Z",)"
       R"("type":"thread.created","payload":)" + thread_payload.substr(0, thread_payload.size() - 1) +
           R"(,"extra":[1,2]},"kind":"ignored"})",
       created_text},
      {"kind by its position", R"({"id":"event:1","threadId":"t1","occurredAt":"2024-06-30T12:00:00.000Z",)"
                               R"("type":4,"payload":)" + thread_payload + "}",
       created_text},
      {"kind as a one-key object with null",
       R"({"id":"event:1","threadId":"t1","occurredAt":"2024-06-30T12:00:00.000Z",)"
       R"("type":{"thread.created":null},"payload":)" + thread_payload + "}",
       created_text},
      {"kind as a one-key object with an empty object",
       R"({"id":"event:1","threadId":"t1","occurredAt":"2024-06-30T12:00:00.000Z",)"
       R"("type":{"thread.created":{}},"payload":)" + thread_payload + "}",
       created_text},
      {"detached payload with a null reason",
       R"({"id":"event:2","threadId":"t1","runId":"run-1","nodeId":"node-1","driver":"codex",)"
       R"("providerInstanceId":"codex-main","occurredAt":"2024-06-30T12:30:00.250Z",)"
       R"("type":"provider-session.detached","payload":{"reason":null,"detachedAt":"2024-06-30T12:29:59Z",)"
       R"("providerSessionId":"ps-1","host":"x"}})",
       detached_canonical},
      {"detached payload as an array of two",
       R"({"id":"event:2","threadId":"t1","runId":"run-1","nodeId":"node-1","driver":"codex",)"
       R"("providerInstanceId":"codex-main","occurredAt":"2024-06-30T12:30:00.250Z",)"
       R"("type":"provider-session.detached","payload":["ps-1","2024-06-30T12:29:59Z"]})",
       detached_canonical},
  };
  for (const auto& c : cases) {
    const auto event = read_domain_event(c.input);
    ASSERT_TRUE(event) << c.name << ": " << event.error().message;
    // Writing normalises, so comparing the written text checks what was read without needing
    // operator==.
    EXPECT_EQ(to_json(*event), c.written) << c.name;
  }
}

// Removes the first occurrence of part, which must be present: erase at npos throws
// std::out_of_range.
std::string erased(std::string text, std::string_view part) {
  text.erase(text.find(part), part.size());
  return text;
}

TEST(DomainEventJson, RefusesMalformedEvents) {
  // The envelope without its closing brace and ending in a comma, so cases append the body keys
  // after it.
  const std::string head = R"({"id":"event:1","threadId":"t1","occurredAt":"2024-06-30T12:00:00.000Z",)";
  const std::string detached_head =
      head + R"("type":"provider-session.detached","payload":)";
  struct Case {
    std::string_view name;
    std::string input;
    std::string message;
  };
  // Names are matched with exact case, and index 30 is refused since there are 30 kinds. With
  // neither type nor payload, type is reported first. With thread and time both missing, threadId
  // is named. Trailing text, a wrong-length positional detached payload and a string payload are
  // each refused.
  const std::vector<Case> cases = {
      {"type in another case", head + R"("type":"Thread.Created","payload":)" + thread_payload + "}",
       "unknown variant `Thread.Created`, expected one of " + all_names},
      {"type naming no kind", head + R"("type":"thread.deleted","payload":)" + thread_payload + "}",
       "unknown variant `thread.deleted`, expected one of " + all_names},
      {"position out of range", head + R"("type":30,"payload":)" + thread_payload + "}",
       "invalid value: integer `30`, expected variant index 0 <= i < 30"},
      {"type as a boolean", head + R"("type":true,"payload":)" + thread_payload + "}",
       "invalid type: boolean `true`, expected variant identifier"},
      {"no body", R"({"id":"event:1","threadId":"t1","occurredAt":"2024-06-30T12:00:00.000Z"})",
       "missing field `type`"},
      {"payload without type", head + R"("payload":)" + thread_payload + "}", "missing field `type`"},
      {"type without payload", head + R"("type":"thread.created"})", "missing field `payload`"},
      {"type twice", head + R"("type":"thread.created","payload":)" + thread_payload + R"(,"type":"thread.created"})",
       "duplicate field `type`"},
      {"payload twice", head + R"("type":"thread.created","payload":)" + thread_payload + R"(,"payload":{}})",
       "duplicate field `payload`"},
      {"id twice", R"({"id":"a",)" + head.substr(1) + R"("type":"thread.created","payload":)" + thread_payload + "}",
       "duplicate field `id`"},
      {"no id", R"({"threadId":"t1","occurredAt":"2024-06-30T12:00:00.000Z","type":"thread.created","payload":)" +
                    thread_payload + "}",
       "missing field `id`"},
      {"no thread and no time", R"({"id":"event:1","type":"thread.created","payload":)" + thread_payload + "}",
       "missing field `threadId`"},
      {"run id as a number", R"({"id":"event:1","threadId":"t1","runId":5,"occurredAt":"2024-06-30T12:00:00Z",)"
                             R"("type":"thread.created","payload":)" + thread_payload + "}",
       "invalid type: integer `5`, expected a string"},
      {"an array", "[]", "invalid type: sequence, expected struct DomainEvent"},
      {"text after the event", created_text + "{}", "trailing characters"},
      {"thread payload without lineage",
       head + R"("type":"thread.unsettled","payload":)" +
           erased(thread_payload, R"("lineage":{"parentThreadId":null,"relationshipToParent":null,"rootThreadId":"t1"},)") + "}",
       "missing field `lineage`"},
      {"detached without time", detached_head + R"({"providerSessionId":"ps-1"}})", "missing field `detachedAt`"},
      {"detached without session", detached_head + R"({"detachedAt":"2024-06-30T12:00:00Z"}})",
       "missing field `providerSessionId`"},
      {"detached array of one", detached_head + R"(["ps-1"]})",
       "invalid length 1, expected struct ProviderSessionDetached with 3 elements"},
      {"detached as a string", detached_head + R"("ps-1"})",
       "invalid type: string \"ps-1\", expected struct ProviderSessionDetached"},
  };
  for (const auto& c : cases) {
    const auto event = read_domain_event(c.input);
    ASSERT_FALSE(event) << c.name;
    // without_position cuts the position suffix so the messages compare as plain text.
    EXPECT_EQ(without_position(event.error().message), c.message) << c.name;
  }

  const auto four = read_domain_event(detached_head + R"(["ps-1","2024-06-30T12:00:00Z","r","x"]})");
  ASSERT_FALSE(four);
  // A four-element positional payload is refused; only the start of the message is fixed.
  EXPECT_TRUE(four.error().message.starts_with("invalid length 4")) << four.error().message;
}

TEST(DomainEventJson, ThreadKindsShareTheThreadReader) {
  const auto unsettled = read_domain_event(R"({"id":"e","threadId":"t1","occurredAt":"2024-06-30T12:00:00Z",)"
                                           R"("type":"thread.unsettled","payload":)" + thread_payload + "}");
  ASSERT_TRUE(unsettled) << unsettled.error().message;
  EXPECT_EQ(unsettled->body.type(), DomainEventType::thread_unsettled);
  // thread.unsettled carries a whole thread record, read into a value equal to thread_record.
  EXPECT_EQ(unsettled->body.payload<DomainEventType::thread_unsettled>(), thread_record());
}

TEST(DomainEventBodyEquality, NeedsTheSameKindAndEqualPayloads) {
  const agent::engine::contract::Run run{};
  const auto created = DomainEventBody::make<DomainEventType::run_created>(run);
  const auto updated = DomainEventBody::make<DomainEventType::run_updated>(run);
  // The same payload under two kinds differs, so the kind is part of equality.
  EXPECT_NE(created, updated);
  EXPECT_EQ(created, DomainEventBody::make<DomainEventType::run_created>(run));

  agent::engine::contract::Run other = run;
  other.ordinal = 2;
  // The same kind with one payload field changed differs.
  EXPECT_NE(created, DomainEventBody::make<DomainEventType::run_created>(other));

  const auto archived = DomainEventBody::make<DomainEventType::thread_archived>(thread_record());
  const auto unarchived = DomainEventBody::make<DomainEventType::thread_unarchived>(thread_record());
  // Thread kinds that share a payload type still differ by kind.
  EXPECT_NE(archived, unarchived);

  // A copy of an event is deep: changing the copy's payload leaves the original alone.
  const DomainEvent original = created_event();
  DomainEvent copy = original;
  copy.body.payload<DomainEventType::thread_created>().title = "Renamed";
  EXPECT_EQ(original.body.payload<DomainEventType::thread_created>().title, "Fix build");
  // The changed copy no longer equals the original.
  EXPECT_NE(copy, original);
}

}  // namespace

}  // namespace agent_engine_contract_event_test
