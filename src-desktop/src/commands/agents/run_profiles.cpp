/*
 * Reads and stores a repository's run profile for the "get_run_profile" and "set_run_profile"
 * commands. Each body first turns the given path into the repository's common git folder through
 * profile_key_path, which checks that the path is open and then asks git. It then hands the data
 * folder and that key to the profile store on the blocking pool. It answers the stored profile, or
 * the failure's text through err.
 */
#include "commands/agents/run_profiles.hpp"

#include <filesystem>
#include <utility>

#include "commands/core.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/runner.hpp"
#include "runtime/runtime.hpp"
#include "workspace/run_profiles.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runs = workspace::runs;
using model::RunProfile;

namespace {

// The repository's common git folder, the key of its run profile.
asio::awaitable<std::expected<fs::path, std::string>> profile_key_path(const Core& core, fs::path path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // A path that is not open fails with check_open's own text unchanged, while a git failure is
  // turned into text with err.
  auto asking = git::common_dir(std::move(*open));
  auto common = co_await std::move(asking);
  if (!common) co_return std::unexpected(err(std::move(common.error())));
  co_return fs::path(std::move(*common));
}

}  // namespace

asio::awaitable<std::expected<RunProfile, std::string>> get_run_profile(const Core& core, const shell::App& app,
                                                                        std::string path) {
  auto finding = profile_key_path(core, std::move(path));
  auto key = co_await std::move(finding);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // The lambda captures the data folder and the key by value, so the blocking task holds no
  // reference into this coroutine's frame or into the state.
  auto reading =
      app.runtime().spawn_blocking([data = core.data_dir, key = std::move(*key)] { return runs::get(data, key); });
  auto profile = co_await std::move(reading);
  if (!profile) co_return std::unexpected(err(std::move(profile.error())));
  co_return std::move(*profile);
}

asio::awaitable<std::expected<RunProfile, std::string>> set_run_profile(const Core& core, const shell::App& app,
                                                                        std::string path,
                                                                        std::optional<std::string> run) {
  auto finding = profile_key_path(core, std::move(path));
  auto key = co_await std::move(finding);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto storing =
      app.runtime().spawn_blocking([data = core.data_dir, key = std::move(*key), run = std::move(run)]() mutable {
        return runs::set(data, key, std::move(run));
      });
  auto profile = co_await std::move(storing);
  if (!profile) co_return std::unexpected(err(std::move(profile.error())));
  co_return std::move(*profile);
}

void register_agents_run_profiles(Router& router) {
  declare<&get_run_profile, RecordAnswer>(router, "get_run_profile", "path");
  declare<&set_run_profile, RecordAnswer>(router, "set_run_profile", "path", "run");
}

}  // namespace commands
