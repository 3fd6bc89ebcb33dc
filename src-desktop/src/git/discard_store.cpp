// The synchronous half of the discard stores: fingerprints, pruning, the path list and the undo
// record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "git/args.hpp"
#include "git/beneath.hpp"
#include "git/discard.hpp"
#include "git/sha256.hpp"
#include "model/json/codec.hpp"

// Lets the JSON codec read and write UndoState as "after.json": one key per member, with "raw"
// left out when it holds nothing.
template <>
struct json::Record<git::discard::UndoState> {
  using T = git::discard::UndoState;
  static constexpr std::string_view name = "UndoState";
  static constexpr auto fields = std::tuple{
      json::field("worktree", &T::worktree),
      json::field("tree", &T::tree),
      json::field("files", &T::files),
      json::field("raw", &T::raw, json::omit_empty),
  };
};

namespace git::discard {

GitError changed() { return GitError::failed("The file list changed. Refresh and try again."); }

namespace {

// Hashes "file", the execute bits as four bytes, then the content in 32 KiB blocks until end of
// file. On a read error it stores the error in `failure` and returns an empty string, so the
// caller must check `failure` before using the digest.
std::string file_digest(int fd, mode_t mode, std::expected<void, GitError>& failure) {
  Sha256 hash;
  hash.update("file");
  // Only the execute bits count: 0755 & 0111 gives 0111 (73), while 0644 and 0600 both give 0, so
  // a change between those two leaves the fingerprint the same.
  const std::uint32_t bits = static_cast<std::uint32_t>(mode & 0111);
  // Bytes are taken lowest first by shifting, so the hash is the same on any host byte order.
  const std::array<char, 4> le{static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
                               static_cast<char>((bits >> 16) & 0xff), static_cast<char>((bits >> 24) & 0xff)};
  hash.update(std::string_view(le.data(), le.size()));
  std::array<char, 32768> block;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      failure = std::unexpected(GitError::io_errno(errno));
      return {};
    }
    if (n == 0) break;
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

}  // namespace

// The parent folder is opened without following links, then the leaf is classified by fstatat on
// that folder, so the answer describes the entry itself and never a link's target.
std::expected<std::string, GitError> fingerprint(const fs::path& worktree, std::string_view relative) {
  // A path that diff::check_path refuses returns its error before the file system is touched.
  if (auto ok = diff::check_path(relative); !ok) return std::unexpected(ok.error());

  beneath::ParentWalk walk = beneath::open_parent(worktree, relative);
  switch (walk.state) {
    case beneath::ParentWalk::State::missing:
      return "missing";
    case beneath::ParentWalk::State::symlink:
      // A path reached through a linked folder is never fingerprinted or restored.
      return std::unexpected(changed());
    case beneath::ParentWalk::State::failed:
      return std::unexpected(GitError::io(walk.error));
    case beneath::ParentWalk::State::found:
      break;
  }

  struct stat info;
  // AT_SYMLINK_NOFOLLOW reports a link as a link; a leaf gone by now (ENOENT) counts as "missing",
  // like a missing parent.
  if (::fstatat(walk.folder.get(), walk.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return "missing";
    return std::unexpected(GitError::io_errno(errno));
  }
  if (S_ISDIR(info.st_mode)) return "directory";
  if (S_ISLNK(info.st_mode)) {
    // One byte more than st_size: a result that fills the buffer may be cut off, so the loop
    // doubles and reads again. With st_size 10 the buffer is 11; a read of 11 doubles it to 22. A
    // size of 0 still starts with one byte.
    std::string target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(walk.folder.get(), walk.leaf.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(GitError::io_errno(errno));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link grew since it was inspected
    }
    Sha256 hash;
    hash.update("symlink");
    hash.update(target);
    return hash.finish_hex();
  }
  // Sockets, FIFOs and devices have no fingerprint; they are reported as a changed list.
  if (!S_ISREG(info.st_mode)) return std::unexpected(changed());

  // Not following a link and not blocking: the entry may have been swapped for a link or a FIFO
  // since it was inspected; what was opened is checked again.
  os::Fd file(::openat(walk.folder.get(), walk.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // ELOOP from O_NOFOLLOW means the leaf became a link after fstatat.
    if (errno == ELOOP) return std::unexpected(changed());
    return std::unexpected(GitError::io_errno(errno));
  }
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(GitError::io_errno(errno));
  // The opened object is checked again, since the earlier fstatat described the name, not this
  // descriptor.
  if (!S_ISREG(opened.st_mode)) return std::unexpected(changed());
  std::expected<void, GitError> failure;
  std::string digest = file_digest(file.get(), opened.st_mode, failure);
  // `failure` holds a value unless reading failed; only then is the empty digest thrown away.
  if (!failure) return std::unexpected(failure.error());
  return digest;
}

// Either every path with its fingerprint, in the given order, or the first error; no partial list
// is returned.
std::expected<std::vector<std::pair<std::string, std::string>>, GitError> fingerprints(
    const fs::path& worktree, std::vector<std::string> paths) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(paths.size());
  for (auto& path : paths) {
    auto print = fingerprint(worktree, path);
    if (!print) return std::unexpected(print.error());
    out.emplace_back(std::move(path), std::move(*print));
  }
  return out;
}

// Listing stops quietly at the first iteration error. lstat keeps plain files and links to folders
// out of the count.
void prune(const fs::path& root, std::size_t keep) {
  struct Store {
    fs::path path;
    struct timespec modified;
  };
  std::vector<Store> stores;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    struct stat info;
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    stores.push_back({it->path(), info.st_mtim});
  }
  // Newest first; stable_sort keeps listing order for equal times. With keep 19 and 25 folders,
  // indices 19 to 24, the six oldest, are removed.
  std::stable_sort(stores.begin(), stores.end(), [](const Store& a, const Store& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    return a.modified.tv_nsec > b.modified.tv_nsec;
  });
  // Nothing is removed when keep is at least the number of folders; a folder that fails to go is
  // skipped and the rest still go.
  for (std::size_t i = keep; i < stores.size(); ++i) {
    std::error_code ignored;
    fs::remove_all(stores[i].path, ignored);
  }
}

// Two lower-case digits per byte, high half first: byte 0xC3 gives "c3".
std::string bytes_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

// Odd length or any character outside 0-9 and a-f, upper-case included, gives nothing: "c3a9"
// gives bytes 0xC3 0xA9, "C3" gives nothing.
std::optional<std::string> hex_bytes(std::string_view hex) {
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]);
    const int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::string to_json(const UndoState& state) { return json::write(state); }

std::expected<UndoState, std::string> read_undo_state(std::string_view text) {
  auto state = json::read<UndoState>(text);
  // Only the codec's message text is kept.
  if (!state) return std::unexpected(state.error().message);
  return std::move(*state);
}

// Hex digits of either case are accepted and the version digits are not checked. Other lengths
// fall through to the hyphenated test, which needs exactly 36 characters with dashes at 8, 13, 18
// and 23.
bool is_store_id(std::string_view id) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const auto hyphenated = [&](std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : !hex(text[i])) return false;
    }
    return true;
  };
  if (id.size() == 32) return std::all_of(id.begin(), id.end(), hex);
  // Braces: 38 characters whose inner 36 are hyphenated.
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') return hyphenated(id.substr(1, 36));
  // "urn:uuid:" is nine characters; the rest must be the hyphenated form.
  if (id.starts_with("urn:uuid:")) return hyphenated(id.substr(9));
  return hyphenated(id);
}

fs::path root(const fs::path& data_dir) { return data_dir / "discard"; }

}  // namespace git::discard
