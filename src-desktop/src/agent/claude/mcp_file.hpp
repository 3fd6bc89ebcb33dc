#pragma once

// The MCP configuration of one Claude session, kept in a file of its own instead of on the command
// line: every user of the machine can read a process's arguments, and the tool servers' environment
// holds the links server's token. The file is 0600 in the session's private 0700 folder and is
// removed when the session (the owner of this object) goes.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/error/error.hpp"

namespace agent::claude {

class McpConfigFile {
 public:
  // Writes `text` to a fresh file in `folder`, creating the folder (0700) when missing. The error
  // is a sentence for the user.
  static std::expected<std::unique_ptr<McpConfigFile>, AgentError> write(const std::filesystem::path& folder,
                                                                         std::string_view text);

  McpConfigFile(const McpConfigFile&) = delete;
  McpConfigFile& operator=(const McpConfigFile&) = delete;
  ~McpConfigFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit McpConfigFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace agent::claude
