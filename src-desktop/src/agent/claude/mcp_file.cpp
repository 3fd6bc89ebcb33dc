/*
 * Writes one session's tool-server settings to a freshly named file inside a private folder, and
 * deletes the file when the owning object is destroyed. The constructor is private, so write is
 * the only way to obtain an instance, and each instance refers to a file that was written
 * successfully.
 */
#include "agent/claude/mcp_file.hpp"

#include "agent/error/error.hpp"

#include <system_error>

#include "base/uuid.hpp"
#include "os/files.hpp"

namespace agent::claude {

std::expected<std::unique_ptr<McpConfigFile>, AgentError> McpConfigFile::write(const std::filesystem::path& folder,
                                                                               std::string_view text) {
  if (folder.empty()) return agent::fail(std::string("No private folder was given for the tool servers' settings."));
  if (auto made = os::create_private_dir(folder); !made) return agent::fail(made.error().message());
  // A random file name keeps sessions that share a folder from overwriting each other's file.
  auto path = folder / ("claude-mcp-" + base::random_uuid() + ".json");
  if (auto written = os::write_atomic(path, text, 0600); !written) return agent::fail(written.error().message());
  return std::unique_ptr<McpConfigFile>(new McpConfigFile(std::move(path)));
}

McpConfigFile::~McpConfigFile() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a file that is already gone is
  // ignored.
  std::filesystem::remove(path_, ignored);
}

}  // namespace agent::claude
