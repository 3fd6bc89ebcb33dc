/*
 * Picks the terminal's shell from SHELL, then from the real user's passwd entry, then
 * fallback_shell, taking the first candidate that passes usable.
 */
#include "workspace/terminal/shell.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/text.hpp"
#include "git/error.hpp"

namespace workspace::terminal {

namespace {

bool usable(const std::optional<std::string>& candidate) {
  if (!candidate || candidate->empty() || candidate->front() != '/') return false;
  // An embedded NUL would cut the path at c_str(). Text that lossy_utf8 changes is not valid
  // UTF-8.
  if (candidate->find('\0') != std::string::npos) return false;
  if (base::lossy_utf8(*candidate) != *candidate) return false;
  struct ::stat entry {};
  // stat follows symbolic links, so a link to a regular file is usable.
  return ::stat(candidate->c_str(), &entry) == 0 && S_ISREG(entry.st_mode);
}

std::optional<std::string> passwd_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to give, and 16,384 bytes is tried then. A failing
  // lookup yields no candidate.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16'384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr)
    return std::nullopt;
  return std::string(found->pw_shell);
}

}  // namespace

std::filesystem::path choose_shell(const std::optional<std::string>& env_shell,
                                   const std::optional<std::string>& passwd_shell) {
  if (usable(env_shell)) return *env_shell;
  if (usable(passwd_shell)) return *passwd_shell;
  return fallback_shell;
}

std::filesystem::path user_shell() {
  std::optional<std::string> env;
  if (const char* value = ::getenv("SHELL")) env = value;
  return choose_shell(env, passwd_shell());
}

}  // namespace workspace::terminal
