/*
 * Remembers remote URLs per remote name and checks each one against a stamp of every config file
 * git would read for a worktree. config_stamp finds the worktree's git folder, its common folder
 * and the outer config files, and stamps each one, including files that do not exist. look_up
 * takes a fresh stamp and returns a remembered URL only when the stamps match. remember stores an
 * entry only when every file counted as settled at stamping time; otherwise it forgets that
 * remote's entry. A mutex guards the map, so lookups from several threads share one memory.
 */
#include "git/remembered_url.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace git::remotes {

namespace fs = std::filesystem;

namespace {

// Git's pointer files are one short line; anything longer is not one git wrote.
constexpr std::size_t max_pointer_bytes = 4096;

// The trimmed first line of a small file, or nothing when it cannot be read whole.
std::optional<std::string> pointer_text(const fs::path& file) {
  // It reads up to one byte past the limit, so a file longer than max_pointer_bytes is refused
  // rather than cut short.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(max_pointer_bytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching end of file sets only failbit, so a short file still counts as read; only bad() means
  // a read error.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_pointer_bytes) return std::nullopt;
  // Only trailing whitespace is removed. For example, "gitdir: /r/.git/worktrees/a\n" becomes
  // "gitdir: /r/.git/worktrees/a".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

// The worktree's own git folder: ".git" itself, or where a ".git" file points.
std::optional<fs::path> git_folder(const fs::path& top) {
  const fs::path dot_git = top / ".git";
  std::error_code error;
  const fs::file_status status = fs::status(dot_git, error);
  if (error) return std::nullopt;
  if (fs::is_directory(status)) return dot_git;
  if (!fs::is_regular_file(status)) return std::nullopt;
  auto text = pointer_text(dot_git);
  constexpr std::string_view prefix = "gitdir: ";
  if (!text || !text->starts_with(prefix) || text->size() == prefix.size()) return std::nullopt;
  const fs::path named(text->substr(prefix.size()));
  // A relative gitdir is resolved against the worktree's top folder.
  return named.is_absolute() ? named : top / named;
}

// The common folder of a git folder: where its "commondir" points, else the folder itself.
std::optional<fs::path> common_folder(const fs::path& git_dir) {
  const fs::path pointer = git_dir / "commondir";
  auto stamp = os::stamp_of(pointer);
  if (!stamp) return std::nullopt;
  // A missing commondir means the git folder is its own common folder; a stamp failure gives
  // nothing instead.
  if (!stamp->exists) return git_dir;
  auto text = pointer_text(pointer);
  if (!text || text->empty()) return std::nullopt;
  const fs::path named(*text);
  // Example: "../.." from ".git/worktrees/a" gives ".git/worktrees/a/../..".
  return named.is_absolute() ? named : git_dir / named;
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value is treated the same as an unset one.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Git takes a boolean environment setting as on unless it reads as off.
bool switched_on(const char* name) {
  const char* value = environment(name);
  if (value == nullptr) return false;
  const std::string_view text(value);
  return text != "0" && text != "false" && text != "no" && text != "off";
}

}  // namespace

// Files are listed in git's reading order. GIT_CONFIG_GLOBAL replaces both user files. Example
// with HOME=/h and no other variables set: /etc/gitconfig, /h/.config/git/config, /h/.gitconfig.
std::vector<fs::path> outer_config_files() {
  std::vector<fs::path> files;
  if (!switched_on("GIT_CONFIG_NOSYSTEM")) {
    const char* system = environment("GIT_CONFIG_SYSTEM");
    files.emplace_back(system != nullptr ? system : "/etc/gitconfig");
  }
  if (const char* global = environment("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(global);
    return files;
  }
  const char* home = environment("HOME");
  if (const char* xdg = environment("XDG_CONFIG_HOME")) {
    files.push_back(fs::path(xdg) / "git" / "config");
  } else if (home != nullptr) {
    files.push_back(fs::path(home) / ".config" / "git" / "config");
  }
  if (home != nullptr) files.push_back(fs::path(home) / ".gitconfig");
  return files;
}

std::optional<ConfigStamp> config_stamp(const fs::path& top) {
  // The time is taken before any file is stamped, so every file is judged as settled against the
  // moment stamping began.
  const auto taken = std::chrono::system_clock::now();
  auto git_dir = git_folder(top);
  if (!git_dir) return std::nullopt;
  auto common = common_folder(*git_dir);
  if (!common) return std::nullopt;
  std::vector<fs::path> files = outer_config_files();
  files.push_back(*common / "config");
  // Any file whose stamp cannot be taken makes the whole stamp absent, so the cache is neither
  // read nor filled.
  files.push_back(*git_dir / "config.worktree");
  ConfigStamp stamp;
  stamp.settled = true;
  stamp.files.reserve(files.size());
  for (fs::path& file : files) {
    auto one = os::stamp_of(file);
    if (!one) return std::nullopt;
    stamp.settled = stamp.settled && os::settled(*one, taken);
    stamp.files.emplace_back(std::move(file), *one);
  }
  return stamp;
}

// An empty outer result means nothing is remembered, or the config files changed since; an empty
// inner result means the remote was remembered as having no URL.
std::optional<std::optional<std::string>> RememberedUrls::find(std::string_view remote,
                                                                const ConfigStamp& stamp) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(remote);
  if (found == entries_.end() || !found->second.stamp.same_files(stamp)) return std::nullopt;
  return found->second.url;
}

void RememberedUrls::remember(std::string remote, ConfigStamp stamp, std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  // An entry made while a file was still changing could look current later, so the old entry is
  // erased instead of replaced.
  if (!stamp.settled) {
    entries_.erase(remote);
    return;
  }
  entries_.insert_or_assign(std::move(remote), Entry{std::move(stamp), std::move(url)});
}

Lookup look_up(const RememberedUrls& memory, const fs::path& top, std::string_view remote) {
  Lookup lookup;
  // The stamp is taken before the lookup and returned with it, so a caller can remember a freshly
  // read URL under this same stamp.
  lookup.stamp = config_stamp(top);
  if (lookup.stamp) lookup.url = memory.find(remote, *lookup.stamp);
  return lookup;
}

}  // namespace git::remotes
