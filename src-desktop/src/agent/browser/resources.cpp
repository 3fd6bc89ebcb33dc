// The tool runtime and the browser tools package: where this build found them, and the checks
// that both are there before a browser starts for them.

#include <system_error>

#include <boost/json/parse.hpp>

#include "agent/browser/state.hpp"
#include "os/files.hpp"

#ifndef VANTREL_NODE
#define VANTREL_NODE ""
#endif
#ifndef VANTREL_NODE_VERSION
#define VANTREL_NODE_VERSION ""
#endif
#ifndef VANTREL_BROWSER_TOOLS_DIR
#define VANTREL_BROWSER_TOOLS_DIR ""
#endif

namespace agent::browser {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The entry named by "bin": a text, or an object's "chrome-devtools-mcp" member, or else the
// member whose key sorts first.
const boost::json::value* bin_entry(const boost::json::value& bin) {
  if (bin.is_string()) return &bin;
  const auto* object = bin.if_object();
  if (!object || object->empty()) return nullptr;
  if (const auto* own = object->if_contains("chrome-devtools-mcp")) return own;
  const boost::json::key_value_pair* first = nullptr;
  for (const auto& member : *object)
    if (!first || std::string_view(member.key()) < std::string_view(first->key())) first = &member;
  return &first->value();
}

}  // namespace

Resources Resources::built_in() {
  return Resources{.tool_runtime = VANTREL_NODE,
                   .tool_runtime_version = VANTREL_NODE_VERSION,
                   .tools_dir = VANTREL_BROWSER_TOOLS_DIR};
}

std::expected<fs::path, BrowserError> Browser::tool_runtime() const {
  if (regular_file(state_->resources.tool_runtime)) return state_->resources.tool_runtime;
  return std::unexpected(BrowserError{std::string(tools_missing_text)});
}

std::optional<fs::path> Browser::tools_entry() const {
  const fs::path folder = state_->resources.tools_dir;
  if (folder.empty()) return std::nullopt;
  auto text = os::read_file(folder / "package.json");
  if (!text || !*text) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value package = boost::json::parse(**text, ec);
  if (ec || !package.is_object()) return std::nullopt;
  const auto* version = package.as_object().if_contains("version");
  if (!version || !version->is_string() || version->as_string() != tools_version) return std::nullopt;
  const auto* bin = package.as_object().if_contains("bin");
  const auto* entry = bin ? bin_entry(*bin) : nullptr;
  if (!entry || !entry->is_string()) return std::nullopt;
  fs::path script = folder / std::string(entry->as_string());
  if (!regular_file(script)) return std::nullopt;
  return script.lexically_normal();
}

}  // namespace agent::browser
