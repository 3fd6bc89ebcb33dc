// Installing the pinned tool packages and checking that they are in place.

#include "agent/devices/tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "agent/devices/paths.hpp"
#include "agent/devices/previews.hpp"
#include "agent/devices/state.hpp"
#include "base/uuid.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"

namespace agent::devices {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

// Writes a new file (none may exist there).
bool write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail when anything already exists at the path, and O_NOFOLLOW refuses a
  // symbolic link there; a failed open leaves `fd` false.
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  return fd && os::write_all(fd.get(), bytes);
}

// Puts the verified package folder `built` in place of `target`. The old folder goes only once the
// new one is complete.
std::expected<void, DeviceError> move_into_place(const fs::path& built, const fs::path& target) {
  // Called only after build_package has checked the entry and written the marker, so the old
  // folder is removed only once its replacement is complete.
  std::error_code error;
  fs::remove_all(target, error);
  if (error) return std::unexpected(DeviceError::install_failed);
  // The parent may not exist yet on a first install, as with "tools/agent-device".
  fs::create_directories(target.parent_path(), error);
  if (error) return std::unexpected(DeviceError::install_failed);
  // The build folder and the target both lie below root/"tools", and fs::rename moves the folder
  // under its new name without copying it.
  fs::rename(built, target, error);
  if (error) return std::unexpected(DeviceError::install_failed);
  return {};
}

// Fills `building` with the package, checks it and moves it to `target`.
awaitable<std::expected<void, DeviceError>> build_package(runtime::Runtime& runtime, const ToolPackage& package,
                                                          const std::string& bun, const fs::path& lockfile,
                                                          const fs::path& building, const fs::path& target,
                                                          std::chrono::milliseconds time_limit) {
  std::error_code error;
  // The build folder is fresh, so both files are new; copy_file with default options fails if the
  // destination exists.
  if (!write_new_file(building / "package.json", package_json(package)) ||
      !fs::copy_file(lockfile, building / "bun.lock", error))
    co_return std::unexpected(DeviceError::install_failed);
  os::Command command(bun);
  // With a frozen lockfile, bun fails instead of changing the pinned versions, and
  // --ignore-scripts keeps every package's install scripts from running.
  command.args({"install", "--frozen-lockfile", "--ignore-scripts"}).current_dir(building);
  // kill_on_drop kills bun if the run is dropped or timed out, so no install keeps writing into
  // the build folder afterwards.
  command.std_in(os::Stdio::Null).std_out(os::Stdio::Null).std_err(os::Stdio::Null).kill_on_drop();
  os::RunLimits limits{.timeout = time_limit};
  auto running = os::run(std::move(command), std::move(limits));
  auto ran = co_await std::move(running);
  // A failed start, a time-out and a non-zero exit all give install_failed.
  if (!ran || !ran->status.success()) co_return std::unexpected(DeviceError::install_failed);
  // The marker is written last and holds exactly the version, the value package_installed compares
  // against.
  if (!is_file(building / package.entry) || !write_new_file(building / ".installed", package.version))
    co_return std::unexpected(DeviceError::install_failed);
  // The blocking task captures locals by reference; it is awaited right away, so they outlive it.
  auto moving = runtime.spawn_blocking([&] { return move_into_place(building, target); });
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(DeviceError::install_failed);
  // `moved` holds move_into_place's own answer; only a failed blocking task is turned into
  // install_failed above.
  co_return *moved;
}

}  // namespace

std::string package_json(const ToolPackage& package) {
  // The name and version are inserted as they are, with no JSON escaping.
  return std::string(R"({"private":true,"dependencies":{")") + std::string(package.name) + R"(":")" +
         std::string(package.version) + R"("}})";
}

bool package_installed(const fs::path& root, const ToolPackage& package) {
  const fs::path folder = root / package.folder;
  if (!is_file(folder / package.entry)) return false;
  // Only the hub package names a second file (serve-sim.js); an empty also_required skips this
  // check.
  if (!package.also_required.empty() && !is_file(folder / package.also_required)) return false;
  const auto marker = os::read_file(folder / ".installed");
  // The marker must equal the version exactly, so a marker left by another version, or one with a
  // trailing newline, means not installed.
  return marker && *marker && **marker == package.version;
}

fs::path shipped_lockfile(const fs::path& lockfiles, const ToolPackage& package) {
  // For example, the agent-device package gives "<lockfiles>/agent-device/0.21.23/bun.lock".
  return lockfiles / package.name / package.version / "bun.lock";
}

fs::path DevicePreviews::entry() const { return state_->root / hub_package.folder / hub_package.entry; }
// The stream helper ships inside the hub package, so its path is built from the hub's folder.
fs::path DevicePreviews::stream_entry() const { return state_->root / hub_package.folder / stream_entry_path; }
fs::path DevicePreviews::agent_entry() const {
  return state_->root / agent_device_package.folder / agent_device_package.entry;
}
bool DevicePreviews::installed() const { return package_installed(state_->root, hub_package); }
bool DevicePreviews::agent_installed() const { return package_installed(state_->root, agent_device_package); }

awaitable<std::expected<void, DeviceError>> DevicePreviews::install(const ToolPackage& package) const {
  // bun is looked up through the user's login shell; when none is found, the answer is
  // runtime_missing, and nothing is created.
  auto bun = co_await login_shell_program("bun");
  if (!bun) co_return std::unexpected(DeviceError::runtime_missing);
  const fs::path lockfile = shipped_lockfile(state_->options.lockfiles, package);
  // An empty lockfiles option refuses the install instead of looking up a lockfile relative to the
  // working directory.
  if (state_->options.lockfiles.empty() || !is_file(lockfile)) co_return std::unexpected(DeviceError::install_failed);

  // A random UUID gives each install its own build folder below "tools", so two installs never
  // share one.
  const fs::path building = state_->root / "tools" / (".install-" + base::random_uuid());
  std::error_code error;
  fs::create_directories(building, error);
  if (error) co_return std::unexpected(DeviceError::install_failed);

  const fs::path target = state_->root / package.folder;
  auto building_task = build_package(state_->runtime, package, *bun, lockfile, building, target,
                                     state_->options.timings.install);
  auto built = co_await std::move(building_task);

  // The build folder is removed on every path; after a successful move nothing is left at that
  // path, and the removal finds nothing to remove.
  auto removing = state_->runtime.spawn_blocking([&] {
    std::error_code ignored;
    fs::remove_all(building, ignored);
  });
  auto removed = co_await std::move(removing);
  (void)removed;
  co_return built;
}

}  // namespace agent::devices
