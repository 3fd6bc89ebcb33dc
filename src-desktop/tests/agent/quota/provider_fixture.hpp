#pragma once

// The quota service pointed at the fake providers (support/fake_provider.hpp): every provider role
// at its fake host, the callbacks on free ports, and the client routes that reach the server.

#include <string>
#include <vector>

#include "agent/quota/settings.hpp"
#include "support/fake_forge.hpp"
#include "support/fake_provider.hpp"

namespace agent::quota::provider_fixture {

inline ProviderSettings settings_for(const test_support::ProviderHosts& hosts) {
  ProviderSettings settings;
  settings.openai_auth = "https://" + hosts.openai_auth;
  settings.chatgpt = "https://" + hosts.chatgpt;
  settings.claude_web = "https://" + hosts.claude_web;
  settings.anthropic_api = "https://" + hosts.anthropic_api;
  settings.cursor_web = "https://" + hosts.cursor_web;
  settings.cursor_api = "https://" + hosts.cursor_api;
  settings.codex_callback_port = test_support::FakeForge::closed_port();
  settings.claude_callback_port = test_support::FakeForge::closed_port();
  return settings;
}

// libcurl CONNECT_TO routes of every provider host to the server.
inline std::vector<std::string> routes_to(const test_support::FakeForge& server,
                                          const test_support::ProviderHosts& hosts) {
  std::vector<std::string> routes;
  for (const std::string& name : hosts.all()) routes.push_back(server.connect_to(name));
  return routes;
}

}  // namespace agent::quota::provider_fixture
