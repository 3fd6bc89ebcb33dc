#pragma once

// What the tests that run a real chat engine share: agent services that find no program by
// themselves and never ask the public registry, the fake Claude's instance and a turn of it that
// asks before it runs a tool, and an agent's sign-in request (an MCP elicitation, with or without a link) observed
// into a thread's last run as a provider would report it.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/ids.hpp"
#include "agent/services/agent_services.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_agent.hpp"

namespace engine_support {

// No login shell: programs are found only where an instance names them. Latest versions are asked
// of a closed port, never of the public registry.
inline agent::services::AgentServicesOptions agents_options() {
  agent::services::AgentServicesOptions made;
  made.updates.npm_registry = "http://127.0.0.1:9";
  made.updates.timings.registry = std::chrono::seconds(2);
  made.resolve_executable = [](std::string, agent::services::SpawnCallback on_spawn)
      -> boost::asio::awaitable<std::optional<std::string>> {
    if (on_spawn) on_spawn(0);
    co_return std::nullopt;
  };
  return made;
}

// The same, where no agent browser can start either.
inline agent::services::AgentServicesOptions agents_options_without_browser() {
  auto made = agents_options();
  made.browser.resources = agent::browser::Resources{};
  return made;
}

// `text` in single quotes for sh.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The "claude" instance running the fake Claude on `scenario`, through a launch script written in
// `folder` (its configuration folder beside it).
inline agent::model::AgentInstance fake_claude(const std::filesystem::path& folder, const fake_agent::Scenario& scenario) {
  const std::filesystem::path program = folder / "claude-program";
  std::string script = "#!/bin/sh\n";
  for (const auto& [name, value] : scenario.env()) script += "export " + name + "=" + quoted(value) + "\n";
  script += "exec " + quoted(fake_agent::program("fake_claude").string()) + " \"$@\"\n";
  os_test::write_text(program, script);
  ::chmod(program.c_str(), 0755);
  agent::model::AgentInstance claude;
  claude.id = "claude";
  claude.harness = agent::model::AgentHarness::claude;
  claude.display_name = "Claude";
  claude.executable = program.string();
  claude.config_dir = (folder / "claude-config").string();
  claude.enabled = true;
  return claude;
}

// The fake Claude's turn: it asks to run a tool, waits for the answer, then ends the turn.
inline constexpr std::string_view approval_turn = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"haiku","displayName":"Haiku"}]}}}}
{"expect":{"type":"user"}}
{"send":{"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"tu_1","name":"Bash","input":{"command":"make"}}]}}}
{"send":{"type":"control_request","request_id":"cli-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"make"},"tool_use_id":"tu_1"}}}
{"expect":{"type":"control_response"}}
{"send":{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"built"}]}}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":3,"output_tokens":2}}}
)";

// The observations of a pending elicitation `request_id` in the last run of `p`.
inline std::vector<agent::engine::contract::Observation> elicitation(const agent::engine::contract::ThreadProjection& p,
                                                                     agent::engine::time::DateTimeUtc now,
                                                                     const std::string& thread_id,
                                                                     const std::string& request_id,
                                                                     std::optional<std::string> url) {
  namespace contract = agent::engine::contract;
  const contract::Run& r = p.runs.back();
  contract::RuntimeRequest request;
  request.id = request_id;
  request.node_id = *r.root_node_id;
  request.native_request_ref = contract::ProviderRef{"claude", "native-" + request_id, {}, {}, {}};
  request.kind = contract::RuntimeRequestKind::mcp_elicitation;
  request.response_capability = contract::response_capability::Live{"session"};
  request.created_at = now;
  contract::RequestDetail detail;
  detail.body = agent::model::McpElicitation{.server = "docs", .message = "Sign in", .url = std::move(url)};
  contract::ApprovalRequestBody body;
  body.request_id = request_id;
  body.request_kind = contract::RuntimeRequestKind::mcp_elicitation;
  body.detail = std::move(detail);
  contract::TurnItem item;
  item.id = agent::engine::ids::join("turn-item", {"runtime-request", request_id});
  item.thread_id = thread_id;
  item.run_id = r.id;
  item.ordinal = 1000;
  item.status = contract::WorkStatus::waiting;
  item.updated_at = now;
  item.body = std::move(body);
  using Type = contract::DomainEventType;
  return std::vector<contract::Observation>{
      contract::Observation::in_run(r, contract::DomainEventBody::make<Type::runtime_request_updated>(request)),
      contract::Observation::in_run(r, contract::DomainEventBody::make<Type::turn_item_updated>(item)),
  };
}

}  // namespace engine_support
