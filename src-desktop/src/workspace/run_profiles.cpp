/*
 * Keeps each repository's run command in one JSON file that is read again on every call. `get` and
 * `set` take the single store lock, then load the whole map through `read_profiles_file` and
 * `json::read`. `set` then changes one entry and writes the whole map back through `save`, all
 * before the lock is let go. `load` takes no lock itself, so inside the store it is called only
 * with the lock held. A missing file counts as no profiles; one that cannot be read or parsed
 * makes both calls fail, so `set` never overwrites it.
 */
#include "workspace/run_profiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/guarded.hpp"
#include "base/text.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"

namespace workspace::runs {

namespace fs = std::filesystem;
using model::RunProfile;

namespace {

// The one lock of the store. A holder that leaves by an exception may have left the change half
// done; the lock then stays broken and every later call answers `unavailable_text`.
base::Guarded<>& store_lock() {
  // A function-local static: it is built on first use, and the language makes that first
  // construction thread-safe.
  static base::Guarded<> lock;
  return lock;
}

// The file's bytes; empty when it does not exist. Anything but a regular file is a failure: opened
// without blocking, a FIFO in its place cannot hang the store with its lock held.
std::expected<std::optional<std::string>, std::string> read_profiles_file(const fs::path& path) {
  // A symbolic link is followed here; only what it leads to must be a regular file.
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Only a missing file means no profiles; any other failure, such as a refused permission, is
    // an error, so an unreadable file is never taken for an empty store.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::string(unreadable_text));
  }
  struct ::stat entry {};
  if (::fstat(fd.get(), &entry) != 0 || !S_ISREG(entry.st_mode)) return std::unexpected(std::string(unreadable_text));
  std::string bytes;
  // The size is only a hint for the buffer; the loop reads until `read` returns 0, so a file that
  // changes size is still read whole.
  bytes.reserve(static_cast<std::size_t>(entry.st_size));
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(unreadable_text));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // An existing empty file still counts as present and goes to the parser rather than being
  // answered as no profiles.
  return std::optional<std::string>(std::move(bytes));
}

std::expected<void, std::string> save(const fs::path& data_dir, const Profiles& profiles) {
  // The data folder is made first, so the first save works on a fresh install.
  if (!os::create_private_dir(data_dir)) return std::unexpected(std::string(not_saved_text));
  const std::string text = json::write_pretty(json::to_value(profiles));
  if (!os::write_atomic(data_dir / profiles_file, text, 0600)) return std::unexpected(std::string(not_saved_text));
  return {};
}

}  // namespace

std::string profile_key(const fs::path& key_path) { return base::lossy_utf8(key_path.native()); }

std::expected<Profiles, std::string> load(const fs::path& data_dir) {
  auto bytes = read_profiles_file(data_dir / profiles_file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!bytes->has_value()) return Profiles{};
  auto profiles = json::read<Profiles>(**bytes);
  if (!profiles) return std::unexpected(std::string(unreadable_text));
  return std::move(*profiles);
}

std::expected<RunProfile, std::string> get(const fs::path& data_dir, const fs::path& key_path) {
  auto hold = store_lock().lock();
  if (!hold) return std::unexpected(std::string(unavailable_text));
  auto profiles = load(data_dir);
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  const auto found = profiles->find(profile_key(key_path));
  // A key with no entry is not an error: the answer is a profile without a command.
  if (found == profiles->end()) return RunProfile{};
  return found->second;
}

std::expected<RunProfile, std::string> set(const fs::path& data_dir, const fs::path& key_path,
                                           std::optional<std::string> command) {
  // Trimming and the checks happen before the lock is taken, so a refused command never touches
  // the file. For example, "  npm run ios \n" is stored as "npm run ios", and "   " becomes no
  // command, which removes the entry.
  std::optional<std::string> run;
  if (command) {
    const std::string_view trimmed = base::trim(*command);
    if (!trimmed.empty()) run.emplace(trimmed);
  }
  // A command holding a NUL byte is refused with the same text as one that is too long.
  if (run && (run->size() > max_command_bytes || run->find('\0') != std::string::npos))
    return std::unexpected(std::string(too_long_text));

  // The lock is held from the load through the save, so two concurrent calls to `set` cannot lose
  // each other's change.
  auto hold = store_lock().lock();
  if (!hold) return std::unexpected(std::string(unavailable_text));
  auto profiles = load(data_dir);
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  std::string key = profile_key(key_path);
  if (run)
    (*profiles)[std::move(key)] = RunProfile{run};
  else
    profiles->erase(key);
  if (auto saved = save(data_dir, *profiles); !saved) return std::unexpected(std::move(saved.error()));
  return RunProfile{std::move(run)};
}

}  // namespace workspace::runs
