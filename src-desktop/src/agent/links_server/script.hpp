#pragma once

// The links MCP script "vantrel-links.mjs": the tool server that every agent session runs under
// Node.js. It speaks MCP (JSON-RPC 2.0, one message a line) on its standard streams and turns each
// tool call into one request to the links server, authenticated with the session's token, which it
// reads once at start from the private file named by VANTREL_LINKS_TOKEN_FILE. The text is built
// into the application and written into the data folder before every session start.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent::links_server {

// The built-in script text.
std::string_view script_text();

// "agent/mcp/vantrel-links.mjs" in the data folder.
std::filesystem::path script_path(const std::filesystem::path& data_dir);

// Writes the script unless the file already holds exactly the built-in text (so its modification
// time stays across launches) and answers its path; "The links script could not be written." on any
// failure. The file is replaced in one step: a tool server starting at that moment reads the old
// script or the new one, never a torn one.
std::expected<std::filesystem::path, std::string> write_script(const std::filesystem::path& data_dir);

}  // namespace agent::links_server
