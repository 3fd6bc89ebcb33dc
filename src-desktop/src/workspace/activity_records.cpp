// The agent records that other programs leave in the application data folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "model/workspace.hpp"
#include "os/fd.hpp"
#include "workspace/activity.hpp"

namespace workspace::activity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view accepted_provider = "claude";
constexpr std::size_t max_session_id_bytes = 200;

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// A name with the extension "json": something before the last dot, and exactly "json" after it.
bool is_record_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

// Whether `text` (valid UTF-8) holds a control character: U+0000 to U+001F, U+007F to U+009F (the
// last written C2 80 to C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x1F || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The bytes of the record file `name` below `folder`, or nothing when it is not a regular file of
// at most 8192 bytes or cannot be read. It is opened without following a link and without blocking,
// and checked again once open, so that an entry swapped for a link or a FIFO after the first look
// neither redirects nor hangs the scan.
std::optional<std::string> read_record_file(int folder, const char* name) {
  struct ::stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode) || status.st_size > static_cast<::off_t>(max_record_bytes)) return std::nullopt;

  const os::Fd file(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  // One byte more than allowed tells a file that grew since its status was taken.
  std::string bytes(max_record_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ::ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_record_bytes) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// A record of the expected shape: one JSON object with the five keys (others ignored).
std::optional<model::AgentActivity> parse_record(std::string_view bytes) {
  // The reader also takes a record written as an array of its fields; a record file is an object.
  const auto start = bytes.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || bytes[start] != '{') return std::nullopt;
  auto record = model::read_agent_activity(bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The worktree that a valid record is counted for, or none when the record does not count.
std::optional<fs::path> counted_for(const model::AgentActivity& record, const std::vector<fs::path>& worktrees,
                                    std::uint64_t now) {
  if (record.provider != accepted_provider) return std::nullopt;
  if (record.session_id.empty() || record.session_id.size() > max_session_id_bytes || has_control(record.session_id))
    return std::nullopt;
  if (record.observed_at > now || now - record.observed_at > max_record_age_ms) return std::nullopt;
  // A relative path would be resolved against this process's own working folder, which says
  // nothing about where the agent ran; a NUL would cut the path short.
  const fs::path claimed(record.worktree_path);
  if (!claimed.is_absolute() || record.worktree_path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  const fs::path real = fs::canonical(claimed, error);
  if (error) return std::nullopt;
  return owner(real, worktrees);
}

}  // namespace

Agents read_agents(const fs::path& data_dir, const std::vector<fs::path>& worktrees, std::uint64_t now) {
  Agents out;
  const fs::path folder = data_dir / records_folder;
  const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) {
    out.incomplete = errno != ENOENT;
    return out;
  }
  DirStream listing(::fdopendir(opened));
  if (!listing) {
    ::close(opened);
    out.incomplete = true;
    return out;
  }
  const int handle = ::dirfd(listing.get());

  std::size_t seen = 0;
  for (;;) {
    errno = 0;
    const ::dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) out.incomplete = true;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (++seen > max_entries) {
      out.incomplete = true;
      break;
    }
    if (!is_record_name(name)) continue;

    const auto bytes = read_record_file(handle, entry->d_name);
    auto record = bytes ? parse_record(*bytes) : std::nullopt;
    if (!record) {
      out.incomplete = true;
      continue;
    }
    const auto worktree = counted_for(*record, worktrees, now);
    if (!worktree) continue;
    record->worktree_path = base::lossy_utf8(worktree->native());
    out.records.push_back(std::move(*record));
  }

  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const model::AgentActivity& a, const model::AgentActivity& b) { return a.observed_at > b.observed_at; });
  return out;
}

}  // namespace workspace::activity
