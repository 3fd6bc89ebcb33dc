#pragma once

// The state behind every copy of a Browser handle. Private to the browser's own units.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/browser/browser.hpp"
#include "http/client.hpp"
#include "runtime/sync.hpp"

namespace agent::browser {

struct Browser::State {
  std::filesystem::path data_dir;
  runtime::Runtime* runtime = nullptr;
  Resources resources;
  Timings timings;
  std::vector<std::string> extra_args;
  std::optional<std::filesystem::path> profile_override;  // set for a thread's browser
  // Shared by every manager made from one `open`: one start or stop at a time.
  std::shared_ptr<runtime::AsyncMutex> start_lock;
  http::Client client;  // the liveness probes, bounded by `timings.probe_timeout`

  std::mutex mutex;  // guards the two below; never held across a wait
  std::optional<Running> running;
  std::optional<std::string> last_error;
};

// "agent" of the data folder, which holds "browser.json" and the profiles.
inline std::filesystem::path agent_dir(const std::filesystem::path& data_dir) { return data_dir / "agent"; }

}  // namespace agent::browser
