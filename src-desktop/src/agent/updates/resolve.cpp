/*
 * Works out how an instance's program was installed. `resolve` finds the program through the login
 * shell, resolves its real path and records the npm package as the default version source. It then
 * tries the Homebrew, Bun and native layouts in that order, stopping at the first path layout that
 * matches. A Homebrew match is accepted only when `brew_confirms` gets that brew to report the
 * same prefix.
 */
#include "agent/updates/resolve.hpp"

#include <filesystem>
#include <system_error>

#include "agent/instances/instances.hpp"
#include "agent/instances/shell.hpp"
#include "agent/updates/run.hpp"
#include "base/text.hpp"

namespace agent::updates {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether the brew at the prefix answers "--prefix" with that same folder.
asio::awaitable<bool> brew_confirms(const std::string& brew, const std::string& prefix, std::chrono::milliseconds limit) {
  // A missing brew program means nothing is run at all.
  if (!is_regular_file(brew)) co_return false;
  Action ask_prefix{brew, {"--prefix"}, {{"HOMEBREW_NO_AUTO_UPDATE", "1"}}};
  auto answer = co_await run(std::move(ask_prefix), limit, true);
  // A failed or timed-out run gives false. The answer is trimmed before comparison, so the
  // trailing newline of brew's output does not prevent a match.
  co_return answer && same_folder(base::trim(*answer), prefix);
}

}  // namespace

asio::awaitable<std::optional<Installation>> resolve(model::AgentInstance instance, std::chrono::milliseconds brew_limit) {
  std::string program = instances::program(instance);
  // The callback does nothing with the child's pid.
  instances::SpawnCallback unregistered = [](pid_t) {};
  auto found = co_await instances::resolve_executable(std::move(program), std::move(unregistered));
  if (!found) co_return std::nullopt;
  Installation installation;
  installation.real_path = canonical(*found);
  if (!is_regular_file(installation.real_path)) co_return std::nullopt;
  // The npm package is only the default source; a confirmed Homebrew owner replaces it below.
  if (auto package = npm_package(instance.harness)) installation.source = *package;

  if (auto owner = brew_owner(installation.real_path, instance.harness)) {
    const std::string brew = (fs::path(owner->prefix) / "bin/brew").string();
    const bool confirmed = co_await brew_confirms(brew, owner->prefix, brew_limit);
    if (confirmed) {
      std::vector<std::string> arguments{"upgrade"};
      if (owner->cask) arguments.push_back("--cask");
      arguments.push_back(owner->name);
      installation.action = action(brew, std::move(arguments), instance);
      installation.source = HomebrewPackage{brew, owner->name, owner->cask};
    }
    // Once the path has a Homebrew layout, Bun and native updaters are never tried. When brew did
    // not confirm the prefix, the result has no action and keeps the npm source.
    co_return installation;
  }

  if (auto package = npm_package(instance.harness)) {
    if (auto root = bun_root(installation.real_path, package->name)) {
      const fs::path bun_folder(*root);
      if (is_regular_file((bun_folder / "bin/bun").string())) {
        // The Bun variables are appended after the instance's own entries. For root "/u/.bun", the
        // program is "/u/.bun/bin/bun", the global folder "/u/.bun/install/global" and the bin
        // folder "/u/.bun/bin".
        Action install = action((bun_folder / "bin/bun").string(), {"install", "--global", package->name + "@latest"},
                                instance);
        install.environment.emplace_back("BUN_INSTALL", *root);
        install.environment.emplace_back("BUN_INSTALL_GLOBAL_DIR", (bun_folder / "install/global").string());
        install.environment.emplace_back("BUN_INSTALL_BIN", (bun_folder / "bin").string());
        installation.action = std::move(install);
      }
      // A Bun layout without bin/bun still returns here, with no action, so the native updater is
      // not tried.
      co_return installation;
    }
  }

  // The native updater is run through the path the shell found, not the resolved real path.
  installation.action = native_action(instance, *found, installation.real_path);
  co_return installation;
}

}  // namespace agent::updates
