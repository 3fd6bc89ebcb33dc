/*
 * Stores each repository's pull-request targets in one JSON file under the data folder, keyed by
 * the repository's common git folder as text. Both get and set first take the process-wide LOCK,
 * then load the whole map from disk. set edits one entry and writes the whole map back through
 * save before the lock is released. load answers an empty map for a missing file and an error for
 * a file it cannot read or parse. set returns that error before writing, so an unreadable file is
 * left in place.
 */
#include "projects/request_targets.hpp"

#include <utility>

#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "git/error.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"
#include "os/log.hpp"

namespace projects::request_targets {

namespace fs = std::filesystem;

namespace {

// These texts are what callers see; the underlying file-system errors only reach the log, through
// warn.
constexpr std::string_view unavailable = "The request targets are unavailable.";
constexpr std::string_view unreadable = "The saved request targets could not be read.";
constexpr std::string_view unsaved = "The request target could not be saved.";
constexpr std::string_view inherit_needs_default = "A branch can inherit only when saving the repository default.";

void warn(const std::string& text) {
  os::logger("projects::request_targets")->log(spdlog::level::warn, spdlog::string_view_t(text));
}

// Makes the data folder when it is missing, then replaces the file in one atomic write with
// owner-only permissions; either failure logs the system message and answers the generic unsaved
// text.
std::expected<void, std::string> save(const fs::path& data_dir, const model::RequestTargetsMap& targets) {
  // The data folder is private like everything the application keeps there.
  if (auto made = os::create_private_dir(data_dir); !made) {
    warn(made.error().message());
    return std::unexpected(std::string(unsaved));
  }
  const std::string text = json::write_pretty(model::to_json_value(targets));
  if (auto written = os::write_atomic(data_dir / file_name, text, 0600); !written) {
    warn(written.error().message());
    return std::unexpected(std::string(unsaved));
  }
  return {};
}

}  // namespace

base::Guarded<> LOCK;

std::string repository_key(const fs::path& common_dir) { return base::lossy_utf8(common_dir.native()); }

std::expected<model::RequestTargetsMap, std::string> load(const fs::path& data_dir) {
  auto text = os::read_file(data_dir / file_name);
  if (!text) return std::unexpected(std::string(unreadable));
  if (!text->has_value()) return model::RequestTargetsMap{};
  auto targets = model::read_request_targets_map(**text);
  if (!targets) return std::unexpected(std::string(unreadable));
  return std::move(*targets);
}

std::expected<model::RequestTargets, std::string> get(const fs::path& data_dir, const fs::path& repository) {
  auto hold = LOCK.lock();
  // A lock that cannot be taken fails the call before the file is touched.
  if (!hold) return std::unexpected(std::string(unavailable));
  auto targets = load(data_dir);
  if (!targets) return std::unexpected(std::move(targets.error()));
  const auto found = targets->find(repository_key(repository));
  if (found == targets->end()) return model::RequestTargets{};
  return std::move(found->second);
}

std::expected<model::RequestTargets, std::string> set(const fs::path& data_dir, const fs::path& repository,
                                                      const std::optional<std::string>& branch,
                                                      const std::optional<std::string>& base,
                                                      const std::optional<std::string>& inherit_branch) {
  // Refused before locking or reading, so a request that mixes a branch with inherit_branch never
  // writes.
  if (branch && inherit_branch) return std::unexpected(std::string(inherit_needs_default));
  auto hold = LOCK.lock();
  if (!hold) return std::unexpected(std::string(unavailable));
  auto targets = load(data_dir);
  if (!targets) return std::unexpected(std::move(targets.error()));

  const std::string key = repository_key(repository);
  // operator[] creates an empty entry for a repository not yet in the map; the emptiness check
  // below drops it again when the change leaves it empty.
  model::RequestTargets& entry = (*targets)[key];
  // Example: branch "feature" with base "main" sets branch_bases["feature"] to "main"; no branch
  // and no base clears the default.
  if (!branch) {
    entry.default_base = base;
  } else if (base) {
    entry.branch_bases[*branch] = *base;
  } else {
    entry.branch_bases.erase(*branch);
  }
  if (inherit_branch) entry.branch_bases.erase(*inherit_branch);

  // Copied before the entry may be erased from the map, which would leave the reference dangling.
  model::RequestTargets result = entry;
  if (!result.default_base && result.branch_bases.empty()) targets->erase(key);
  if (auto saved = save(data_dir, *targets); !saved) return std::unexpected(std::move(saved.error()));
  return result;
}

}  // namespace projects::request_targets
