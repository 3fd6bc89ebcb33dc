#pragma once

// A remote's address remembered for one open repository, so that a command asked many times over
// (a forge page) does not start `git remote get-url` each time. Git stays the one reader of the
// address (includes, "insteadOf" rewriting, every configuration level); this only decides when
// git's last answer still holds: while none of the configuration files git reads for the
// repository has changed, told by their stamps (os/file_stamp.hpp).
//
// The files are found as git finds them from the top of a working tree: its ".git" folder, or the
// folder a ".git" file names ("gitdir: <path>"), and the common folder that folder's "commondir"
// names (a linked worktree's); there "config" and "config.worktree", then the user's and the
// system's files as git's environment selects them. Files that other files include are not
// followed: a change made only in an included file shows once one of these changes.
//
// An answer is remembered under the stamps taken before git was asked, and only when they are
// settled; any doubt (a folder that cannot be looked at, no ".git" at the path) remembers nothing,
// and the next call asks git again. Thread-safe; a mutex held only to look up or store.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file_stamp.hpp"

namespace git::remotes {

// The configuration files of a repository with their stamps, in the order git reads them.
struct ConfigStamp {
  std::vector<std::pair<std::filesystem::path, os::FileStamp>> files;
  bool settled = false;  // every file's stamp settled when taken

  bool same_files(const ConfigStamp& other) const { return files == other.files; }
};

// The files git reads for the configuration of the working tree at `top`, stamped now. Nothing
// when they cannot all be found or looked at. Blocks on the file system (a few stats and two small
// reads): asynchronous callers run it on the blocking pool.
std::optional<ConfigStamp> config_stamp(const std::filesystem::path& top);

// The configuration files of the user and of the system that git reads in this process's
// environment: GIT_CONFIG_SYSTEM or "/etc/gitconfig" unless GIT_CONFIG_NOSYSTEM is set, then
// GIT_CONFIG_GLOBAL, or "$XDG_CONFIG_HOME/git/config" (or "$HOME/.config/git/config") and
// "$HOME/.gitconfig".
std::vector<std::filesystem::path> outer_config_files();

class RememberedUrls {
 public:
  // What git answered for `remote` under a stamp with the same files: the address, or nothing for
  // a remote git did not have. Absent when nothing is remembered for that stamp.
  std::optional<std::optional<std::string>> find(std::string_view remote, const ConfigStamp& stamp) const;
  // Keeps `url` as git's answer for `remote` under `stamp`, if the stamp is settled; an unsettled
  // one forgets what was kept for the remote.
  void remember(std::string remote, ConfigStamp stamp, std::optional<std::string> url);

 private:
  struct Entry {
    ConfigStamp stamp;
    std::optional<std::string> url;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// A remote's address from the open repository's memory, or from git when the memory cannot answer
// for the files as they are now (see above); the stamp used is handed back so that a caller can
// remember git's answer.
struct Lookup {
  std::optional<ConfigStamp> stamp;  // nothing: the files could not be stamped
  std::optional<std::optional<std::string>> url;  // the remembered answer, when there is one
};
Lookup look_up(const RememberedUrls& memory, const std::filesystem::path& top, std::string_view remote);

}  // namespace git::remotes
