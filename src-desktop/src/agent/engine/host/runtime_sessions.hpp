#pragma once

// The provider runtime as the chat facade's provider sessions, and the runtime built the way the
// application runs it: launched through the agent services, with its checkpoints and attachments
// in the data folder's agent folder and the services' text rules for what agents report.

#include <filesystem>
#include <memory>
#include <string>

#include "agent/error/error.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/provider/runtime.hpp"

namespace runtime {
class Runtime;
}

namespace agent::engine::host {

class RuntimeSessions final : public ProviderSessions {
 public:
  explicit RuntimeSessions(std::shared_ptr<provider::ProviderRuntime> runtime) : runtime_(std::move(runtime)) {}

  // The runtime for the data folder, launching through `launcher`.
  static std::shared_ptr<RuntimeSessions> create(std::shared_ptr<provider::Launcher> launcher,
                                                 const std::filesystem::path& data_dir, runtime::Runtime& runtime,
                                                 provider::Timings timings = {});

  const std::shared_ptr<provider::ProviderRuntime>& provider_runtime() const { return runtime_; }

  std::shared_ptr<dispatch::EffectExecutor> executor() override { return runtime_; }
  std::vector<std::string> live_in(const std::filesystem::path& worktree) const override;
  bool has_live_worktree(const std::filesystem::path& worktree) const override;
  boost::asio::awaitable<void> stop(std::string thread_id) override;
  boost::asio::awaitable<std::expected<void, AgentError>> try_mode(std::string thread_id,
                                                                  model::RuntimeMode mode) override;
  boost::asio::awaitable<void> rename(std::string thread_id, std::string title) override;
  void hold_response(std::string request_id, std::string command_id, model::RequestResponse answer) override;
  void drop_response(std::string_view request_id, std::string_view command_id) override;
  void stop_all_blocking() override;

 private:
  std::shared_ptr<provider::ProviderRuntime> runtime_;
};

// What translating agent output uses of the agent services' text rules: the provisional title of a
// first message, title cleaning, Codex usage-limit reset times and the compaction of page-rendering
// tool calls.
std::shared_ptr<const ingest::Services> ingest_services();

}  // namespace agent::engine::host
