#pragma once

// What the chat facade's operations take and answer beyond the engine's own records: a new thread
// and a new message as the window describes them, the open request an answer names, and the queued
// run a queued message stands for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/attachments/attachments.hpp"
#include "agent/engine/contract/message_context.hpp"
#include "agent/engine/contract/mode.hpp"
#include "agent/model/models.hpp"
#include "agent/model/request.hpp"

namespace agent::engine::host {

struct NewThread {
  std::filesystem::path worktree;
  std::string instance_id;
  model::ModelSelection selection;
  contract::RuntimeMode runtime_mode = contract::RuntimeMode::approval_required;
  // Taken from the window when given, else a fresh one.
  std::optional<std::string> thread_id;
  // The branch the window created the thread on; the worktree must still be on it.
  std::optional<std::string> branch;
};

struct NewMessage {
  std::string thread_id;
  std::string text;
  agent::attachments::Uploads uploads;
  std::optional<contract::MessageContext> context;
  // Taken from the window when given, else a fresh one.
  std::optional<std::string> message_id;
  // Whether the window asks for a generated title and branch name.
  bool generate_names = false;
};

// An agent request that is still waiting for the user.
struct PendingRequest {
  std::string native_id;  // the agent's own id of the request
  model::RequestBody body;
  std::vector<model::RequestOption> options;
  std::optional<std::string> native_item_id;
};

// A message waiting in a thread's queue.
struct QueuedMessage {
  std::string queued_run_id;
  std::optional<std::string> active_run_id;
  bool has_pending_request = false;
};

// How far the agent got with the newest run of a thread that is not queued.
enum class TurnState : std::uint8_t {
  started,             // its attempt has a provider turn
  ended_without_turn,  // it finished without one
  not_yet,             // no such run yet, or it is still on its way
  gone,                // the thread has no events, or it cannot be read
};

}  // namespace agent::engine::host
