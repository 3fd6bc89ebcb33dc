#pragma once

// The engine records a session start writes: the provider session in its three states (starting,
// ready, failed), the capabilities each adapter kind declares, the resume cursor of a provider
// thread that already has a conversation, and the provider thread as the new session serves it.
// Pure: the session start commits what these build under the thread's lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/capabilities.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/provider_session.hpp"
#include "agent/engine/time.hpp"
#include "agent/model/instance.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::engine::provider {

// "claude", "codex" or "acp".
std::string_view driver_name(model::AgentHarness harness) noexcept;

// What an adapter kind declares; `steering` is the session's active-steering flag.
capabilities::ProviderCapabilities capabilities_of(model::AgentHarness harness, bool steering);

struct SessionFacts {
  std::string id;  // the provider session id
  model::AgentHarness harness = model::AgentHarness::claude;
  std::string provider_instance_id;
  std::string cwd;
  std::string model;  // the run selection's model, possibly empty
};

// Before the launch: "starting", no steering. After it: "ready" with the session's steering flag.
// After a failed launch: "error" with the launch's text as its last error, no steering.
contract::ProviderSession starting_session(const SessionFacts& facts, time::DateTimeUtc now);
contract::ProviderSession ready_session(const SessionFacts& facts, bool steering, time::DateTimeUtc now);
contract::ProviderSession failed_session(const SessionFacts& facts, std::string error, time::DateTimeUtc now);

// The conversation to continue: only when the provider thread has a native id and some provider
// turn of the projection ran on it.
std::optional<model::ResumeCursor> resume_cursor(const contract::ThreadProjection& projection,
                                                 const contract::ProviderThread& provider_thread, std::string_view cwd,
                                                 model::AgentHarness harness);

// The provider thread served by the new session: its session, the conversation's native id, idle;
// its context usage cleared when the conversation is a new one.
contract::ProviderThread attached_thread(contract::ProviderThread thread, std::string_view session_id,
                                         std::string_view driver, std::string native_id, bool resumed,
                                         time::DateTimeUtc now);

// The notice of a conversation that could not be continued.
std::string resume_failed_text(std::string_view harness_name);

// The reason recorded when a live session ends: "Stopped." when a stop was asked for; that the app
// stopped it when the app ended the process for a cause of its own; else the agent's exit with its
// status when known.
std::string end_reason(bool stopped, std::string_view harness_name, std::optional<int> exit_status,
                       bool stopped_by_app = false);

// Worktree paths compared component by component: a trailing or doubled separator makes no
// difference.
bool same_worktree(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace agent::engine::provider
