/*
 * Each specialization hands the generic json code one record's field table, one enumeration's
 * spellings, or the body variant's tag and spellings, and the readers and writers built in
 * turn_item.cpp walk these tables. A record's tuple lists its JSON keys in writing order, each
 * bound to a member pointer and, for some optionals, a presence flag, omit_absent or nullable.
 * TurnItem's table ends by flattening its body, and the body's union table picks the alternative
 * by its "type" word, so reading an item goes from the common keys through the tag to one body
 * record. Enumeration and union spellings match values by position, so their order must follow the
 * declarations in turn_item.hpp.
 */
#pragma once

// The JSON tables of turn_item.hpp's records: their keys in order, presence rules, spellings and
// tags. Only turn_item.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// turn_item.hpp declares.

#include "agent/engine/contract/turn_item.hpp"
#include "model/json/declare.hpp"

// There are three words for the three enumerators, in their declared order: words[0] "browser"
// spells ToolActivitySourceKind::browser and words[2] "integration" spells integration. Inserting
// an enumerator means inserting its word at the same position and raising the array size.
template <>
struct json::Enum<agent::engine::contract::ToolActivitySourceKind> {
  static constexpr std::string_view name = "ToolActivitySourceKind";
  static constexpr std::array<std::string_view, 3> words{"browser", "computer", "integration"};
};

// None of the three keys carries a presence flag, unlike the optional members in the records
// below; kind goes through the ToolActivitySourceKind spellings above.
template <>
struct json::Record<agent::engine::contract::ToolActivitySource> {
  using T = agent::engine::contract::ToolActivitySource;
  static constexpr std::string_view name = "ToolActivitySource";
  static constexpr auto fields = std::tuple{
      json::field("key", &T::key),
      json::field("name", &T::name),
      json::field("kind", &T::kind),
  };
};

template <>
struct json::Record<agent::engine::contract::FileChangeDetail> {
  using T = agent::engine::contract::FileChangeDetail;
  static constexpr std::string_view name = "FileChangeDetail";
  static constexpr auto fields = std::tuple{
      json::field("operation", &T::operation),
      json::field("path", &T::path),
      json::field("oldPath", &T::old_path, json::omit_absent),
      json::field("diff", &T::diff, json::omit_absent),
  };
};

// line and column are optional 32-bit numbers marked omit_absent, so a result that names only its
// file writes fileName as its one key.
template <>
struct json::Record<agent::engine::contract::FileSearchResult> {
  using T = agent::engine::contract::FileSearchResult;
  static constexpr std::string_view name = "FileSearchResult";
  static constexpr auto fields = std::tuple{
      json::field("fileName", &T::file_name),
      json::field("line", &T::line, json::omit_absent),
      json::field("column", &T::column, json::omit_absent),
      json::field("preview", &T::preview, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::WebSearchResult> {
  using T = agent::engine::contract::WebSearchResult;
  static constexpr std::string_view name = "WebSearchResult";
  static constexpr auto fields = std::tuple{
      json::field("title", &T::title, json::omit_absent),
      json::field("url", &T::url, json::omit_absent),
      json::field("snippet", &T::snippet, json::omit_absent),
  };
};

// The four words follow enumerator order; position 3, "promoted_queued_to_steer", spells
// UserMessageInputIntent::promoted_queued_to_steer.
template <>
struct json::Enum<agent::engine::contract::UserMessageInputIntent> {
  static constexpr std::string_view name = "UserMessageInputIntent";
  static constexpr std::array<std::string_view, 4> words{"turn_start", "queued_turn", "steer",
                                                         "promoted_queued_to_steer"};
};

// The two "from" lists are vectors with no presence flag, while summary, the record's only
// optional, is omit_absent.
template <>
struct json::Record<agent::engine::contract::HandoffBody> {
  using T = agent::engine::contract::HandoffBody;
  static constexpr std::string_view name = "Handoff";
  static constexpr auto fields = std::tuple{
      json::field("contextHandoffId", &T::context_handoff_id),
      json::field("fromProviderThreadIds", &T::from_provider_thread_ids),
      json::field("toProviderThreadId", &T::to_provider_thread_id),
      json::field("fromProviderInstanceIds", &T::from_provider_instance_ids),
      json::field("toProviderInstanceId", &T::to_provider_instance_id),
      json::field("strategy", &T::strategy),
      json::field("summary", &T::summary, json::omit_absent),
  };
};

// Keys follow the struct's member order; senderThreadId and context, the two optionals, are
// omit_absent, while attachments is a plain list with no flag.
template <>
struct json::Record<agent::engine::contract::UserMessageBody> {
  using T = agent::engine::contract::UserMessageBody;
  static constexpr std::string_view name = "UserMessage";
  static constexpr auto fields = std::tuple{
      json::field("createdBy", &T::created_by),
      json::field("creationSource", &T::creation_source),
      json::field("messageId", &T::message_id),
      json::field("senderThreadId", &T::sender_thread_id, json::omit_absent),
      json::field("inputIntent", &T::input_intent),
      json::field("text", &T::text),
      json::field("attachments", &T::attachments),
      json::field("context", &T::context, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::AssistantMessageBody> {
  using T = agent::engine::contract::AssistantMessageBody;
  static constexpr std::string_view name = "AssistantMessage";
  static constexpr auto fields = std::tuple{
      json::field("messageId", &T::message_id),
      json::field("text", &T::text),
      json::field("streaming", &T::streaming),
  };
};

template <>
struct json::Record<agent::engine::contract::ReasoningBody> {
  using T = agent::engine::contract::ReasoningBody;
  static constexpr std::string_view name = "Reasoning";
  static constexpr auto fields = std::tuple{
      json::field("text", &T::text),
      json::field("streaming", &T::streaming),
  };
};

template <>
struct json::Record<agent::engine::contract::ProposedPlanBody> {
  using T = agent::engine::contract::ProposedPlanBody;
  static constexpr std::string_view name = "ProposedPlan";
  static constexpr auto fields = std::tuple{
      json::field("planId", &T::plan_id),
      json::field("markdown", &T::markdown),
      json::field("streaming", &T::streaming),
  };
};

template <>
struct json::Record<agent::engine::contract::TodoListBody> {
  using T = agent::engine::contract::TodoListBody;
  static constexpr std::string_view name = "TodoList";
  static constexpr auto fields = std::tuple{
      json::field("planId", &T::plan_id),
      json::field("steps", &T::steps),
      json::field("explanation", &T::explanation, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::UserInputRequestBody> {
  using T = agent::engine::contract::UserInputRequestBody;
  static constexpr std::string_view name = "UserInputRequest";
  static constexpr auto fields = std::tuple{
      json::field("requestId", &T::request_id),
      json::field("questions", &T::questions),
      json::field("detail", &T::detail, json::omit_absent),
  };
};

// Every key but fileName is omit_absent; for changes only a disengaged optional drops the key, so
// an engaged empty vector is still written.
template <>
struct json::Record<agent::engine::contract::FileChangeBody> {
  using T = agent::engine::contract::FileChangeBody;
  static constexpr std::string_view name = "FileChange";
  static constexpr auto fields = std::tuple{
      json::field("fileName", &T::file_name),
      json::field("additions", &T::additions, json::omit_absent),
      json::field("deletions", &T::deletions, json::omit_absent),
      json::field("diffStr", &T::diff_str, json::omit_absent),
      json::field("changes", &T::changes, json::omit_absent),
  };
};

// outputIndicatesFailure and exitCode are separate optionals, so either may appear without the
// other.
template <>
struct json::Record<agent::engine::contract::CommandExecutionBody> {
  using T = agent::engine::contract::CommandExecutionBody;
  static constexpr std::string_view name = "CommandExecution";
  static constexpr auto fields = std::tuple{
      json::field("input", &T::input),
      json::field("output", &T::output, json::omit_absent),
      json::field("outputIndicatesFailure", &T::output_indicates_failure, json::omit_absent),
      json::field("exitCode", &T::exit_code, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::FileSearchBody> {
  using T = agent::engine::contract::FileSearchBody;
  static constexpr std::string_view name = "FileSearch";
  static constexpr auto fields = std::tuple{
      json::field("pattern", &T::pattern, json::omit_absent),
      json::field("results", &T::results, json::omit_absent),
  };
};

// Both keys are omit_absent optional lists, so a web search with neither patterns nor results adds
// no keys of its own, and the item carries only its common keys and "type".
template <>
struct json::Record<agent::engine::contract::WebSearchBody> {
  using T = agent::engine::contract::WebSearchBody;
  static constexpr std::string_view name = "WebSearch";
  static constexpr auto fields = std::tuple{
      json::field("patterns", &T::patterns, json::omit_absent),
      json::field("results", &T::results, json::omit_absent),
  };
};

// requestKind carries no flag; all four optionals, prompt, appName, options and detail, are
// omit_absent.
template <>
struct json::Record<agent::engine::contract::ApprovalRequestBody> {
  using T = agent::engine::contract::ApprovalRequestBody;
  static constexpr std::string_view name = "ApprovalRequest";
  static constexpr auto fields = std::tuple{
      json::field("requestId", &T::request_id),
      json::field("requestKind", &T::request_kind),
      json::field("prompt", &T::prompt, json::omit_absent),
      json::field("appName", &T::app_name, json::omit_absent),
      json::field("options", &T::options, json::omit_absent),
      json::field("detail", &T::detail, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::CheckpointBody> {
  using T = agent::engine::contract::CheckpointBody;
  static constexpr std::string_view name = "Checkpoint";
  static constexpr auto fields = std::tuple{
      json::field("checkpointId", &T::checkpoint_id),
      json::field("scopeId", &T::scope_id),
      json::field("files", &T::files),
  };
};

// The interrupt request and result records share one key, "message", and differ only by the union
// word that tags them, "run_interrupt_request" or "run_interrupt_result".
template <>
struct json::Record<agent::engine::contract::RunInterruptRequestBody> {
  using T = agent::engine::contract::RunInterruptRequestBody;
  static constexpr std::string_view name = "RunInterruptRequest";
  static constexpr auto fields = std::tuple{json::field("message", &T::message)};
};

template <>
struct json::Record<agent::engine::contract::RunInterruptResultBody> {
  using T = agent::engine::contract::RunInterruptResultBody;
  static constexpr std::string_view name = "RunInterruptResult";
  static constexpr auto fields = std::tuple{json::field("message", &T::message)};
};

template <>
struct json::Record<agent::engine::contract::SystemNoticeBody> {
  using T = agent::engine::contract::SystemNoticeBody;
  static constexpr std::string_view name = "SystemNotice";
  static constexpr auto fields = std::tuple{
      json::field("message", &T::message),
      json::field("code", &T::code, json::omit_absent),
      json::field("level", &T::level, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::ErrorBody> {
  using T = agent::engine::contract::ErrorBody;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{
      json::field("failure", &T::failure),
      json::field("retry", &T::retry, json::omit_absent),
  };
};

// driver is the one nullable key here, while summary and the two token counts are omit_absent;
// because the flags differ, switching driver to omit_absent changes the JSON this record writes
// for a missing driver.
template <>
struct json::Record<agent::engine::contract::CompactionBody> {
  using T = agent::engine::contract::CompactionBody;
  static constexpr std::string_view name = "Compaction";
  static constexpr auto fields = std::tuple{
      json::field("driver", &T::driver, json::nullable),
      json::field("summary", &T::summary, json::omit_absent),
      json::field("beforeTokenCount", &T::before_token_count, json::omit_absent),
      json::field("afterTokenCount", &T::after_token_count, json::omit_absent),
  };
};

// childThreadId and result are nullable and progress is omit_absent; the five required keys,
// subagentId, origin, driver, providerInstanceId and prompt, carry no flag.
template <>
struct json::Record<agent::engine::contract::SubagentBody> {
  using T = agent::engine::contract::SubagentBody;
  static constexpr std::string_view name = "Subagent";
  static constexpr auto fields = std::tuple{
      json::field("subagentId", &T::subagent_id),
      json::field("origin", &T::origin),
      json::field("driver", &T::driver),
      json::field("providerInstanceId", &T::provider_instance_id),
      json::field("childThreadId", &T::child_thread_id, json::nullable),
      json::field("prompt", &T::prompt),
      json::field("progress", &T::progress, json::omit_absent),
      json::field("result", &T::result, json::nullable),
  };
};

// toolName is nullable, viewedImagePath and output are omit_absent, and input, a
// boost::json::value, carries no flag, so a JSON null under "input" is kept as that value.
template <>
struct json::Record<agent::engine::contract::DynamicToolBody> {
  using T = agent::engine::contract::DynamicToolBody;
  static constexpr std::string_view name = "DynamicTool";
  static constexpr auto fields = std::tuple{
      json::field("toolName", &T::tool_name, json::nullable),
      json::field("viewedImagePath", &T::viewed_image_path, json::omit_absent),
      json::field("input", &T::input),
      json::field("output", &T::output, json::omit_absent),
  };
};

// The tag "type" names the alternative the flattened body holds: words[i] belongs to alternative i
// of TurnItemBody, so "user_message" at 1 selects UserMessageBody and "dynamic_tool" at 19 selects
// DynamicToolBody. Adding a kind means adding its alternative and its word at the same position
// and raising the size from 20.
template <>
struct json::Union<agent::engine::contract::TurnItemBody> {
  static constexpr std::string_view name = "TurnItemBody";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 20> words{
      "handoff",           "user_message",          "assistant_message",    "reasoning",
      "proposed_plan",     "todo_list",             "user_input_request",   "file_change",
      "command_execution", "file_search",           "web_search",           "approval_request",
      "checkpoint",        "run_interrupt_request", "run_interrupt_result", "system_notice",
      "error",             "compaction",            "subagent",             "dynamic_tool",
  };
};

// toolSource is the only omit_absent key, the nine other optionals are nullable, and id, threadId,
// ordinal, status and updatedAt carry no flag. flatten(&T::body) writes the body's keys, its
// "type" tag included, into this same object, so no body key may reuse one of these names; none of
// the twenty body tables above does, and none of these keys is "type". Keeping flatten last keeps
// the body's keys after the common ones.
template <>
struct json::Record<agent::engine::contract::TurnItem> {
  using T = agent::engine::contract::TurnItem;
  static constexpr std::string_view name = "TurnItem";
  static constexpr auto fields = std::tuple{
      json::field("toolSource", &T::tool_source, json::omit_absent),
      json::field("id", &T::id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::nullable),
      json::field("nodeId", &T::node_id, json::nullable),
      json::field("providerThreadId", &T::provider_thread_id, json::nullable),
      json::field("providerTurnId", &T::provider_turn_id, json::nullable),
      json::field("nativeItemRef", &T::native_item_ref, json::nullable),
      json::field("parentItemId", &T::parent_item_id, json::nullable),
      json::field("ordinal", &T::ordinal),
      json::field("status", &T::status),
      json::field("title", &T::title, json::nullable),
      json::field("startedAt", &T::started_at, json::nullable),
      json::field("completedAt", &T::completed_at, json::nullable),
      json::field("updatedAt", &T::updated_at),
      json::flatten(&T::body),
  };
};
