#pragma once

// Where the usage-quota providers are reached and how this application introduces itself to them:
// one record, whose defaults are the providers' public values.
//
// The six base addresses are roles of "network.json" in the configuration folder (the file that
// already routes the forges' hosts, forge/settings.hpp), under their own key, so that a test or an
// unusual network can point a provider elsewhere:
//
//   {
//     "providers": {"openaiAuth": "https://auth.openai.com", "chatgpt": "https://chatgpt.com",
//                   "claudeWeb": "https://claude.ai", "anthropicApi": "https://api.anthropic.com",
//                   "cursorWeb": "https://cursor.com", "cursorApi": "https://api2.cursor.sh"},
//     "extraCaFile": "...", "connectTo": {...}
//   }
//
// Every role is optional; one left out keeps its default. A base address is "https://" and a host
// (a lower-case name, a dotted IPv4 address or a bracketed IPv6 address) with an optional port, and
// nothing else: tokens travel to these addresses, so a plain-text, credential-bearing or
// path-bearing address is refused. A file that cannot be read or names one invalid address is not
// used for any provider (logged once); the defaults apply. The certificates and connection routes
// of the same file are the HTTP client's (forge::Network).
//
// The client identifiers, the claim key, the Origin and the callback ports are not read from any
// file; tests set them on the record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent::quota {

struct ProviderSettings {
  // Base addresses, scheme and authority without a trailing slash.
  std::string openai_auth = "https://auth.openai.com";      // Codex sign-in page and token endpoint
  std::string chatgpt = "https://chatgpt.com";              // Codex usage (the ChatGPT backend)
  std::string claude_web = "https://claude.ai";             // Claude sign-in page
  std::string anthropic_api = "https://api.anthropic.com";  // Claude tokens, usage and profile
  std::string cursor_web = "https://cursor.com";            // Cursor sign-in page, usage and account
  std::string cursor_api = "https://api2.cursor.sh";        // Cursor sign-in poll

  // The OAuth client identifiers that the providers issued to their own command-line programs.
  std::string codex_client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
  std::string claude_client_id = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
  // The claim of an OpenAI token that holds the ChatGPT account and plan.
  std::string openai_auth_claim = "https://api.openai.com/auth";
  // The Origin that the Cursor sign-in poll expects: the one of Cursor's desktop editor.
  std::string cursor_origin = "vscode-file://vscode-app";

  // The loopback ports of the sign-in callbacks, fixed by the providers' registered redirect
  // addresses; tests use free ones.
  std::uint16_t codex_callback_port = 1455;
  std::uint16_t claude_callback_port = 54545;

  bool operator==(const ProviderSettings&) const = default;
};

// The settings that the text of a network file gives (defaults for the roles it leaves out), or why
// it cannot be used.
std::expected<ProviderSettings, std::string> parse_provider_settings(std::string_view network_text);

// From "<config_dir>/network.json": the defaults when it is absent (or `config_dir` is empty); the
// defaults and one warning in the log when it cannot be used.
ProviderSettings load_provider_settings(const std::filesystem::path& config_dir);

}  // namespace agent::quota
