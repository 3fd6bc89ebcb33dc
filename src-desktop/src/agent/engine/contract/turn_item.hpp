#pragma once

// One item of a thread's conversation: common fields that tie it to its thread, run, execution node
// and provider records, and one body of twenty kinds named by "type". The body's keys stand in the
// item's own object after the common fields.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in turn_item.cpp, where the lists of them are built too: a
// unit that copies an item calls those functions instead of compiling them again.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/engine/contract/actor.hpp"
#include "agent/engine/contract/attachment.hpp"
#include "agent/engine/contract/context.hpp"
#include "agent/engine/contract/message_context.hpp"
#include "agent/engine/contract/plan.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/work.hpp"
#include "agent/engine/time.hpp"
#include "agent/model/notice.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// ---- Tool activity records ----------------------------------------------------------------------

enum class ToolActivitySourceKind : std::uint8_t { browser, computer, integration };

// Through which source a tool was reached; any item kind may carry one.
struct ToolActivitySource {
  std::string key;
  std::string name;
  ToolActivitySourceKind kind = ToolActivitySourceKind::browser;

  bool operator==(const ToolActivitySource&) const = default;
};

// "operation" is free text here; the engine's item builder writes "add", "update", "delete" or "move".
struct FileChangeDetail {
  std::string operation;
  std::string path;
  std::optional<std::string> old_path;
  std::optional<std::string> diff;

  bool operator==(const FileChangeDetail&) const = default;
};

struct FileSearchResult {
  std::string file_name;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::optional<std::string> preview;

  bool operator==(const FileSearchResult&) const = default;
};

struct WebSearchResult {
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> snippet;

  bool operator==(const WebSearchResult&) const = default;
};

// ---- Bodies -------------------------------------------------------------------------------------

// How a user message entered the run.
enum class UserMessageInputIntent : std::uint8_t { turn_start, queued_turn, steer, promoted_queued_to_steer };

struct HandoffBody {
  std::string context_handoff_id;
  std::vector<std::string> from_provider_thread_ids;
  std::string to_provider_thread_id;
  std::vector<std::string> from_provider_instance_ids;
  std::string to_provider_instance_id;
  HandoffStrategy strategy = HandoffStrategy::delta_since_target_last_seen;
  std::optional<std::string> summary;

  bool operator==(const HandoffBody&) const = default;
};

struct UserMessageBody {
  Actor created_by = Actor::user;
  CreationSource creation_source = CreationSource::web;
  std::string message_id;
  std::optional<std::string> sender_thread_id;
  UserMessageInputIntent input_intent = UserMessageInputIntent::turn_start;
  std::string text;
  std::vector<ChatAttachment> attachments;
  std::optional<MessageContext> context;

  bool operator==(const UserMessageBody&) const = default;
};

struct AssistantMessageBody {
  std::string message_id;
  std::string text;
  bool streaming = false;

  bool operator==(const AssistantMessageBody&) const = default;
};

struct ReasoningBody {
  std::string text;
  bool streaming = false;

  bool operator==(const ReasoningBody&) const = default;
};

struct ProposedPlanBody {
  std::string plan_id;
  std::string markdown;
  bool streaming = false;

  bool operator==(const ProposedPlanBody&) const = default;
};

struct TodoListBody {
  std::string plan_id;
  std::vector<PlanStep> steps;
  std::optional<std::string> explanation;

  bool operator==(const TodoListBody&) const = default;
};

// Keeps the request's detail: without it the questions could not be answered in the agent's terms.
struct UserInputRequestBody {
  std::string request_id;
  std::vector<UserInputQuestion> questions;
  std::optional<RequestDetail> detail;

  bool operator==(const UserInputRequestBody&) const = default;
};

// An absent list of changes differs from an empty one.
struct FileChangeBody {
  std::string file_name;
  std::optional<std::uint32_t> additions;
  std::optional<std::uint32_t> deletions;
  std::optional<std::string> diff_str;
  std::optional<std::vector<FileChangeDetail>> changes;

  bool operator==(const FileChangeBody&) const = default;
};

struct CommandExecutionBody {
  std::string input;
  std::optional<std::string> output;
  std::optional<bool> output_indicates_failure;
  std::optional<std::int32_t> exit_code;

  bool operator==(const CommandExecutionBody&) const = default;
};

struct FileSearchBody {
  std::optional<std::string> pattern;
  std::optional<std::vector<FileSearchResult>> results;

  bool operator==(const FileSearchBody&) const = default;
};

struct WebSearchBody {
  std::optional<std::vector<std::string>> patterns;
  std::optional<std::vector<WebSearchResult>> results;

  bool operator==(const WebSearchBody&) const = default;
};

struct ApprovalRequestBody {
  std::string request_id;
  RuntimeRequestKind request_kind = RuntimeRequestKind::command;
  std::optional<std::string> prompt;
  std::optional<std::string> app_name;
  std::optional<std::vector<ApprovalOption>> options;
  std::optional<RequestDetail> detail;

  bool operator==(const ApprovalRequestBody&) const = default;
};

struct CheckpointBody {
  std::string checkpoint_id;
  std::string scope_id;
  std::vector<CheckpointFileSummary> files;

  bool operator==(const CheckpointBody&) const = default;
};

struct RunInterruptRequestBody {
  std::string message;

  bool operator==(const RunInterruptRequestBody&) const = default;
};

struct RunInterruptResultBody {
  std::string message;

  bool operator==(const RunInterruptResultBody&) const = default;
};

struct SystemNoticeBody {
  std::string message;
  std::optional<std::string> code;
  std::optional<model::NoticeLevel> level;  // the agent side's level, kept as reported

  bool operator==(const SystemNoticeBody&) const = default;
};

struct ErrorBody {
  ProviderFailure failure;
  std::optional<ProviderRetry> retry;

  bool operator==(const ErrorBody&) const = default;
};

struct CompactionBody {
  std::optional<std::string> driver;
  std::optional<std::string> summary;
  std::optional<std::uint64_t> before_token_count;
  std::optional<std::uint64_t> after_token_count;

  bool operator==(const CompactionBody&) const = default;
};

struct SubagentBody {
  std::string subagent_id;
  SubagentOrigin origin = SubagentOrigin::provider_native;
  std::string driver;
  std::string provider_instance_id;
  std::optional<std::string> child_thread_id;
  std::string prompt;
  std::optional<std::string> progress;
  std::optional<std::string> result;

  bool operator==(const SubagentBody&) const = default;
};

// "input" and "output" are the tool's arguments and result as the agent gave them; a JSON null input
// is a value, an absent output is no value. They compare by content.
struct DynamicToolBody {
  std::optional<std::string> tool_name;
  std::optional<std::string> viewed_image_path;
  boost::json::value input;
  std::optional<boost::json::value> output;

  bool operator==(const DynamicToolBody&) const = default;
};

// The alternatives stand in the order of the kinds' positions 0 to 19.
struct TurnItemBody
    : std::variant<HandoffBody, UserMessageBody, AssistantMessageBody, ReasoningBody, ProposedPlanBody, TodoListBody,
                   UserInputRequestBody, FileChangeBody, CommandExecutionBody, FileSearchBody, WebSearchBody,
                   ApprovalRequestBody, CheckpointBody, RunInterruptRequestBody, RunInterruptResultBody,
                   SystemNoticeBody, ErrorBody, CompactionBody, SubagentBody, DynamicToolBody> {
  using variant::variant;

  TurnItemBody();
  TurnItemBody(const TurnItemBody&);
  TurnItemBody(TurnItemBody&&) noexcept;
  TurnItemBody& operator=(const TurnItemBody&);
  TurnItemBody& operator=(TurnItemBody&&) noexcept;
  ~TurnItemBody();
  bool operator==(const TurnItemBody&) const;
};

// ---- The item -----------------------------------------------------------------------------------

struct TurnItem {
  std::optional<ToolActivitySource> tool_source;
  std::string id;
  std::string thread_id;
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;
  std::optional<std::string> provider_thread_id;
  std::optional<std::string> provider_turn_id;
  std::optional<ProviderRef> native_item_ref;
  std::optional<std::string> parent_item_id;
  std::uint32_t ordinal = 0;  // the thread's items are kept sorted by it
  WorkStatus status = WorkStatus::idle;
  std::optional<std::string> title;
  std::optional<time::DateTimeUtc> started_at;
  std::optional<time::DateTimeUtc> completed_at;
  time::DateTimeUtc updated_at;
  TurnItemBody body;

  TurnItem();
  TurnItem(const TurnItem&);
  TurnItem(TurnItem&&) noexcept;
  TurnItem& operator=(const TurnItem&);
  TurnItem& operator=(TurnItem&&) noexcept;
  ~TurnItem();
  bool operator==(const TurnItem&) const;
};

void write_to(std::string& out, const TurnItem& item);
std::string write(const TurnItem& item);
boost::json::value to_value(const TurnItem& item);
std::expected<TurnItem, json::Error> read_turn_item(std::string_view text);
std::expected<TurnItem, json::Error> read_turn_item_value(const boost::json::value& value);

}  // namespace agent::engine::contract

// Built once, in turn_item.cpp.
extern template class std::vector<agent::engine::contract::TurnItem>;

// ---- JSON declarations ----------------------------------------------------------------------------

template <>
struct json::Enum<agent::engine::contract::ToolActivitySourceKind> {
  static constexpr std::string_view name = "ToolActivitySourceKind";
  static constexpr std::array<std::string_view, 3> words{"browser", "computer", "integration"};
};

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

template <>
struct json::Enum<agent::engine::contract::UserMessageInputIntent> {
  static constexpr std::string_view name = "UserMessageInputIntent";
  static constexpr std::array<std::string_view, 4> words{"turn_start", "queued_turn", "steer",
                                                         "promoted_queued_to_steer"};
};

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

template <>
struct json::Record<agent::engine::contract::WebSearchBody> {
  using T = agent::engine::contract::WebSearchBody;
  static constexpr std::string_view name = "WebSearch";
  static constexpr auto fields = std::tuple{
      json::field("patterns", &T::patterns, json::omit_absent),
      json::field("results", &T::results, json::omit_absent),
  };
};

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

// Read and written out of line (turn_item.cpp): the records that carry a turn item (events, the projection,
// the stream) then do not instantiate its reader and writer again.
template <>
struct json::Codec<agent::engine::contract::TurnItem> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::object);
  static std::string expected() { return "struct TurnItem"; }
  static void write(json::Writer& w, const agent::engine::contract::TurnItem& value);
  static bool read(json::Reader& r, agent::engine::contract::TurnItem& value);
};
