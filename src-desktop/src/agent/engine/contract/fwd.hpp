#pragma once

// Forward declarations of the engine's records, for headers that only name them (a parameter taken
// by reference, a return type, a pointer). A unit that builds, copies or reads one includes its own
// header. The status enums that signatures pass by value are declared opaquely with their
// underlying type, which must match their definitions.

#include <cstdint>

namespace agent::engine::contract {

// agent/engine/contract/command.hpp
struct AgentCommand;
namespace command {
struct ThreadCreate;
struct ThreadArchive;
struct ThreadUnarchive;
struct ThreadSettle;
struct ThreadAutoSettle;
struct ThreadUnsettle;
struct PullRequestLink;
struct PullRequestUnlink;
struct PullRequestLinkSync;
struct MetadataUpdate;
struct RuntimeModeSet;
struct InteractionModeSet;
struct ModelSelectionSet;
struct ProviderSessionDetach;
struct MessageDispatch;
struct RunInterrupt;
struct PromoteToSteer;
struct QueueResume;
struct QueuedRunReorder;
struct QueuedRunCancel;
struct QueuedRunEdit;
struct RuntimeRequestRespond;
}  // namespace command
// agent/engine/contract/actor.hpp
enum class MessageRole : std::uint8_t;
// agent/engine/contract/dispatch_error.hpp
struct DispatchError;
// agent/engine/contract/event.hpp
enum class DomainEventType : std::uint8_t;
struct DomainEventBody;
struct DomainEvent;
struct StoredEvent;
// agent/engine/contract/context.hpp
struct ContextHandoff;
struct ContextTransfer;
// agent/engine/contract/historical_message.hpp
struct HistoricalMessage;
// agent/engine/contract/message.hpp
struct ConversationMessage;
// agent/engine/contract/message_context.hpp
struct MessageContext;
// agent/engine/contract/observation.hpp
struct Observation;
// agent/engine/contract/projection.hpp
struct ProjectedTurnItem;
struct ThreadProjection;
// agent/engine/contract/provider_session.hpp
enum class ProviderTurnStatus : std::uint8_t;
struct ProviderSession;
struct ProviderThread;
struct ProviderTurn;
// agent/engine/contract/pull_request_link.hpp
struct ThreadPullRequestLink;
// agent/engine/contract/request.hpp
struct RuntimeRequest;
// agent/engine/contract/run.hpp
enum class RunStatus : std::uint8_t;
enum class QueueHoldReason : std::uint8_t;
enum class ExecutionNodeStatus : std::uint8_t;
struct Run;
struct RunAttempt;
struct ExecutionNode;
struct Subagent;
struct CheckpointScope;
struct Checkpoint;
// agent/engine/contract/stream.hpp
struct ThreadStreamItem;
// agent/engine/contract/thread.hpp
struct AppThread;
// agent/engine/contract/thread_shell.hpp
struct ThreadShell;
struct PendingBackgroundTask;
// agent/engine/contract/turn_item.hpp
enum class UserMessageInputIntent : std::uint8_t;
struct TurnItemBody;
struct TurnItem;
// agent/engine/contract/work.hpp
enum class WorkStatus : std::uint8_t;

}  // namespace agent::engine::contract
