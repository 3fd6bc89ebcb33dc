#pragma once

// The one vocabulary in which the three agent adapters report, whatever agent program they drive.
// The provider runtime hands each event to the engine's ingest, which files it by its position in
// AgentEvent: the order of every variant list here is part of that contract. Only NoticeLevel has
// a JSON form (notice.hpp); everything else lives in memory.
//
// Times are milliseconds since 1970; an adapter converts the program's own units, and uses its own
// clock where the program gives no time.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/model/instance.hpp"
#include "agent/model/models.hpp"
#include "agent/model/notice.hpp"
#include "agent/model/request.hpp"
#include "agent/model/uploads.hpp"

namespace agent::model {

// Counts the agent program did not report stay absent.
struct TokenUsage {
  // Of the latest request.
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_output_tokens;
  // Over the whole provider thread.
  std::optional<std::uint64_t> total_tokens;
  // The model's context window.
  std::optional<std::uint64_t> context_window;
  // The context in use: the total of the latest request.
  std::optional<std::uint64_t> tokens_in_use;
  bool operator==(const TokenUsage&) const = default;
};

struct PlanStep {
  enum class Status : std::uint8_t { pending, in_progress, completed };
  std::string text;
  Status status = Status::pending;
  bool operator==(const PlanStep&) const = default;
};

// What the provider runtime passes back to resume a conversation.
struct ResumeCursor {
  std::string id;            // the program's session or thread id
  boost::json::value data;   // extra state; the sessions keep {"cwd": <worktree>}
  AgentHarness harness = AgentHarness::claude;
  bool operator==(const ResumeCursor&) const = default;
};

enum class TurnStatus : std::uint8_t { in_progress, completed, failed, interrupted };

struct Turn {
  std::string id;         // the program's, or one the adapter made up
  std::string thread_id;  // empty where the program has no thread id
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> completed_at;
  TurnStatus status = TurnStatus::in_progress;
  std::optional<std::string> error;        // of a failed turn
  std::optional<std::string> stop_reason;  // as the program says it
  std::optional<TokenUsage> usage;
  bool operator==(const Turn&) const = default;
};

// The variants of an item, each named after the engine's turn item it becomes.
namespace item_body {

struct UserMessage {
  std::string text;
  std::vector<Attachment> attachments;
  bool operator==(const UserMessage&) const = default;
};
struct AssistantMessage {
  std::string text;
  bool operator==(const AssistantMessage&) const = default;
};
struct Reasoning {
  std::optional<std::string> summary;
  std::optional<std::string> text;
  bool operator==(const Reasoning&) const = default;
};
struct ProposedPlan {
  std::optional<std::string> summary;
  std::optional<std::string> text;
  std::vector<PlanStep> steps;
  bool operator==(const ProposedPlan&) const = default;
};
struct CommandExecution {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> output;  // aggregated
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const CommandExecution&) const = default;
};
struct FileChange {
  std::vector<agent::model::FileChange> changes;
  bool operator==(const FileChange&) const = default;
};
struct McpToolCall {
  std::string server;
  std::string tool;
  std::optional<boost::json::value> arguments;
  std::optional<boost::json::value> result;
  bool operator==(const McpToolCall&) const = default;
};
struct DynamicTool {
  std::string tool;
  std::optional<boost::json::value> arguments;
  std::optional<boost::json::value> result;
  bool operator==(const DynamicTool&) const = default;
};
// A call that starts or messages subagents.
struct Subagent {
  std::string tool;
  std::optional<boost::json::value> arguments;
  std::optional<std::string> child_id;
  std::optional<boost::json::value> result;
  bool operator==(const Subagent&) const = default;
};
struct WebSearch {
  std::string query;
  std::optional<boost::json::value> results;
  bool operator==(const WebSearch&) const = default;
};
struct ViewImage {
  std::string path;
  bool operator==(const ViewImage&) const = default;
};
struct ReviewStarted {
  bool operator==(const ReviewStarted&) const = default;
};
struct ReviewEnded {
  bool operator==(const ReviewEnded&) const = default;
};
struct ContextHandoff {
  std::vector<std::string> entries;
  std::string text;
  bool operator==(const ContextHandoff&) const = default;
};
struct Compaction {
  std::optional<std::string> summary;
  bool operator==(const Compaction&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
// An item type the vocabulary does not model: its name and the raw item, so nothing is lost.
struct Other {
  std::optional<std::string> kind;
  boost::json::value data;
  bool operator==(const Other&) const = default;
};

}  // namespace item_body

struct ItemBody
    : std::variant<item_body::UserMessage, item_body::AssistantMessage, item_body::Reasoning,
                   item_body::ProposedPlan, item_body::CommandExecution, item_body::FileChange,
                   item_body::McpToolCall, item_body::DynamicTool, item_body::Subagent, item_body::WebSearch,
                   item_body::ViewImage, item_body::ReviewStarted, item_body::ReviewEnded,
                   item_body::ContextHandoff, item_body::Compaction, item_body::Error, item_body::Other> {
  using variant::variant;
  // Built once, in vocabulary.cpp: a unit that copies or destroys one does not compile every
  // alternative's code again.
  ItemBody();
  ItemBody(const ItemBody&);
  ItemBody(ItemBody&&) noexcept;
  ItemBody& operator=(const ItemBody&);
  ItemBody& operator=(ItemBody&&) noexcept;
  ~ItemBody();
  bool operator==(const ItemBody&) const;
  using UserMessage = item_body::UserMessage;
  using AssistantMessage = item_body::AssistantMessage;
  using Reasoning = item_body::Reasoning;
  using ProposedPlan = item_body::ProposedPlan;
  using CommandExecution = item_body::CommandExecution;
  using FileChange = item_body::FileChange;
  using McpToolCall = item_body::McpToolCall;
  using DynamicTool = item_body::DynamicTool;
  using Subagent = item_body::Subagent;
  using WebSearch = item_body::WebSearch;
  using ViewImage = item_body::ViewImage;
  using ReviewStarted = item_body::ReviewStarted;
  using ReviewEnded = item_body::ReviewEnded;
  using ContextHandoff = item_body::ContextHandoff;
  using Compaction = item_body::Compaction;
  using Error = item_body::Error;
  using Other = item_body::Other;
};

enum class ItemStatus : std::uint8_t { in_progress, completed, failed, declined, interrupted };

struct Item {
  std::string id;       // the program's item id; the engine's turn item id derives from it
  std::string turn_id;  // empty when no turn is active
  std::optional<std::string> parent_id;  // the subagent or background task it runs under
  std::optional<std::string> title;
  ItemBody body;
  std::uint64_t started_at = 0;  // the time of this item event
  std::optional<std::uint64_t> completed_at;
  ItemStatus status = ItemStatus::in_progress;
  bool operator==(const Item&) const = default;
};

// A subagent or background task of the agent program.
struct SubagentTask {
  enum class Kind : std::uint8_t { agent, background, shell, monitor };
  enum class Status : std::uint8_t { pending, running, waiting, paused, completed, failed, stopped, interrupted };
  std::string task_id;
  std::string turn_id;  // active when the task started; empty when none
  std::optional<std::string> subagent_type;
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::optional<std::string> tool_use_id;  // the tool call that started it
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> completed_at;  // set once, by the first final status
  std::optional<TokenUsage> usage;
  Kind kind = Kind::agent;
  Status status = Status::running;
  bool operator==(const SubagentTask&) const = default;
};

namespace agent_event {

struct SessionInfo {
  std::optional<std::string> session_id;
  std::optional<boost::json::value> details;
  std::uint8_t flags = 0;
  std::optional<std::string> label;  // the program and its version
  bool operator==(const SessionInfo&) const = default;
};
// Two places no adapter reports at; they keep the later variants at their positions.
struct Reserved1 {
  bool operator==(const Reserved1&) const = default;
};
struct Reserved2 {
  bool operator==(const Reserved2&) const = default;
};
struct ThreadStatus {
  enum class Code : std::uint8_t { idle, active, waiting, interrupted, error };
  Code status = Code::idle;
  bool operator==(const ThreadStatus&) const = default;
};
struct TitleChanged {
  std::string title;
  bool operator==(const TitleChanged&) const = default;
};
struct TokenUsageUpdated {
  TokenUsage usage;
  bool operator==(const TokenUsageUpdated&) const = default;
};
struct ModelSelected {
  ModelSelection selection;
  bool operator==(const ModelSelected&) const = default;
};
struct TurnStarted {
  Turn turn;
  bool operator==(const TurnStarted&) const = default;
};
struct TurnEnded {
  Turn turn;
  bool operator==(const TurnEnded&) const = default;
};
struct PlanUpdated {
  std::optional<std::string> explanation;
  std::string turn_id;  // empty when none
  std::vector<PlanStep> steps;
  bool operator==(const PlanUpdated&) const = default;
};
struct DiffUpdated {
  std::string turn_id;
  std::string diff;
  bool operator==(const DiffUpdated&) const = default;
};
struct ItemStarted {
  Item item;
  bool operator==(const ItemStarted&) const = default;
};
struct ItemUpdated {
  Item item;
  bool operator==(const ItemUpdated&) const = default;
};
struct ItemCompleted {
  Item item;
  bool operator==(const ItemCompleted&) const = default;
};
struct TextDelta {
  enum class Kind : std::uint8_t { message, reasoning, reasoning_summary, plan, command_output, file_change_output };
  Kind kind = Kind::message;
  std::optional<std::uint32_t> index;
  std::string item_id;
  std::string delta;
  bool operator==(const TextDelta&) const = default;
};
struct SubagentStarted {
  SubagentTask task;
  bool operator==(const SubagentStarted&) const = default;
};
struct SubagentUpdated {
  SubagentTask task;
  bool operator==(const SubagentUpdated&) const = default;
};
struct RateLimits {
  std::optional<boost::json::value> reading;  // as the program sent it
  std::optional<std::string> account_label;
  std::optional<std::string> account_email;
  AgentAuthState sign_in = AgentAuthState::unknown;
  bool operator==(const RateLimits&) const = default;
};
struct Notice {
  NoticeLevel level = NoticeLevel::info;
  std::optional<std::string> code;  // e.g. the program's notification name
  std::string text;
  bool operator==(const Notice&) const = default;
};
// A usage limit stopped the turn.
struct UsageLimitReached {
  std::optional<std::string> reset_at;  // RFC 3339, UTC
  std::string text;
  bool operator==(const UsageLimitReached&) const = default;
};
struct SignInRequired {
  std::string text;
  bool operator==(const SignInRequired&) const = default;
};
struct Error {
  bool kind = false;
  bool will_retry = false;  // the program retries on its own
  std::string text;
  bool operator==(const Error&) const = default;
};

}  // namespace agent_event

struct AgentEvent
    : std::variant<agent_event::SessionInfo, agent_event::Reserved1, agent_event::Reserved2,
                   agent_event::ThreadStatus, agent_event::TitleChanged, agent_event::TokenUsageUpdated,
                   agent_event::ModelSelected, agent_event::TurnStarted, agent_event::TurnEnded,
                   agent_event::PlanUpdated, agent_event::DiffUpdated, agent_event::ItemStarted,
                   agent_event::ItemUpdated, agent_event::ItemCompleted, agent_event::TextDelta,
                   agent_event::SubagentStarted, agent_event::SubagentUpdated, agent_event::RateLimits,
                   agent_event::Notice, agent_event::UsageLimitReached, agent_event::SignInRequired,
                   agent_event::Error> {
  using variant::variant;
  // Built once, in vocabulary.cpp: a unit that copies or destroys one does not compile every
  // alternative's code again.
  AgentEvent();
  AgentEvent(const AgentEvent&);
  AgentEvent(AgentEvent&&) noexcept;
  AgentEvent& operator=(const AgentEvent&);
  AgentEvent& operator=(AgentEvent&&) noexcept;
  ~AgentEvent();
  bool operator==(const AgentEvent&) const;
  using SessionInfo = agent_event::SessionInfo;
  using Reserved1 = agent_event::Reserved1;
  using Reserved2 = agent_event::Reserved2;
  using ThreadStatus = agent_event::ThreadStatus;
  using TitleChanged = agent_event::TitleChanged;
  using TokenUsageUpdated = agent_event::TokenUsageUpdated;
  using ModelSelected = agent_event::ModelSelected;
  using TurnStarted = agent_event::TurnStarted;
  using TurnEnded = agent_event::TurnEnded;
  using PlanUpdated = agent_event::PlanUpdated;
  using DiffUpdated = agent_event::DiffUpdated;
  using ItemStarted = agent_event::ItemStarted;
  using ItemUpdated = agent_event::ItemUpdated;
  using ItemCompleted = agent_event::ItemCompleted;
  using TextDelta = agent_event::TextDelta;
  using SubagentStarted = agent_event::SubagentStarted;
  using SubagentUpdated = agent_event::SubagentUpdated;
  using RateLimits = agent_event::RateLimits;
  using Notice = agent_event::Notice;
  using UsageLimitReached = agent_event::UsageLimitReached;
  using SignInRequired = agent_event::SignInRequired;
  using Error = agent_event::Error;
};

}  // namespace agent::model

extern template class std::vector<agent::model::AgentEvent>;
