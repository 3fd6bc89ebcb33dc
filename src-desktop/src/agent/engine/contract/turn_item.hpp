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

// Read and written out of line: the tables live in turn_item_codec.hpp, the reader and
// writer are built once, in turn_item.cpp.
JSON_CODEC(agent::engine::contract::ToolActivitySourceKind, enumeration, "ToolActivitySourceKind");
JSON_CODEC(agent::engine::contract::ToolActivitySource, record, "ToolActivitySource");
JSON_CODEC(agent::engine::contract::FileChangeDetail, record, "FileChangeDetail");
JSON_CODEC(agent::engine::contract::FileSearchResult, record, "FileSearchResult");
JSON_CODEC(agent::engine::contract::WebSearchResult, record, "WebSearchResult");
JSON_CODEC(agent::engine::contract::UserMessageInputIntent, enumeration, "UserMessageInputIntent");
JSON_CODEC(agent::engine::contract::HandoffBody, record, "Handoff");
JSON_CODEC(agent::engine::contract::UserMessageBody, record, "UserMessage");
JSON_CODEC(agent::engine::contract::AssistantMessageBody, record, "AssistantMessage");
JSON_CODEC(agent::engine::contract::ReasoningBody, record, "Reasoning");
JSON_CODEC(agent::engine::contract::ProposedPlanBody, record, "ProposedPlan");
JSON_CODEC(agent::engine::contract::TodoListBody, record, "TodoList");
JSON_CODEC(agent::engine::contract::UserInputRequestBody, record, "UserInputRequest");
JSON_CODEC(agent::engine::contract::FileChangeBody, record, "FileChange");
JSON_CODEC(agent::engine::contract::CommandExecutionBody, record, "CommandExecution");
JSON_CODEC(agent::engine::contract::FileSearchBody, record, "FileSearch");
JSON_CODEC(agent::engine::contract::WebSearchBody, record, "WebSearch");
JSON_CODEC(agent::engine::contract::ApprovalRequestBody, record, "ApprovalRequest");
JSON_CODEC(agent::engine::contract::CheckpointBody, record, "Checkpoint");
JSON_CODEC(agent::engine::contract::RunInterruptRequestBody, record, "RunInterruptRequest");
JSON_CODEC(agent::engine::contract::RunInterruptResultBody, record, "RunInterruptResult");
JSON_CODEC(agent::engine::contract::SystemNoticeBody, record, "SystemNotice");
JSON_CODEC(agent::engine::contract::ErrorBody, record, "Error");
JSON_CODEC(agent::engine::contract::CompactionBody, record, "Compaction");
JSON_CODEC(agent::engine::contract::SubagentBody, record, "Subagent");
JSON_CODEC(agent::engine::contract::DynamicToolBody, record, "DynamicTool");
JSON_CODEC(agent::engine::contract::TurnItemBody, internal_union, "TurnItemBody");

JSON_CODEC(agent::engine::contract::TurnItem, inline_record, "TurnItem");
