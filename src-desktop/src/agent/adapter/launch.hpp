#pragma once

// A chat thread's agent session as the provider runtime asks for it, and a started session as the
// agent services hand it back. The runtime (above) and the services (below) share these two
// records, so a launch passes through both layers without being copied field by field.
//
// The request's kill-handle callback is called once, as soon as the agent process exists and before
// its opening exchange, so that a stop arriving during a slow start can end the process; it must
// not wait.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/adapter/harness.hpp"
#include "agent/adapter/output.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "agent/model/models.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::adapter {

struct LaunchRequest {
  std::string thread_id;
  std::string instance_id;
  std::filesystem::path worktree;
  std::function<void(jsonrpc::KillHandle)> on_kill_handle;
  model::ModelSelection selection;
  std::optional<model::ResumeCursor> resume;
  model::RuntimeMode mode = model::RuntimeMode::approval_required;
};

// A started agent session with its opening exchange done.
struct Launched {
  // The program's conversation (its id is the provider conversation's own id) and {"cwd": worktree}.
  model::ResumeCursor cursor;
  // Why the thread's agent browser did not start (launches only); the session runs without it.
  std::optional<std::string> browser_notice;
  Harness harness;
  OutputReceiver output;
  bool resumed = false;  // the conversation named by the request's cursor was continued
  // ACP: whether the agent takes messages during a turn (fixed for the session from its instance).
  // Claude and Codex always do.
  bool steers_live = false;
};

}  // namespace agent::adapter
