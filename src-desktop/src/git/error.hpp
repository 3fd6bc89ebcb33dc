#pragma once

// The error of every git operation, and the shared decoding of git's output.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace git {

class GitError {
 public:
  // In this order; the display texts are what users read.
  enum class Kind : std::uint8_t {
    GitMissing,     // the git program cannot be found
    FolderMissing,  // the working folder no longer exists (or is not a folder)
    Failed,         // a finished sentence for the user, or git's own error output
    Parse,          // output (or an id or path) that does not have the expected form
    Io,             // an operating-system input/output error
  };

  static GitError git_missing() { return GitError(Kind::GitMissing, {}, {}); }
  static GitError folder_missing() { return GitError(Kind::FolderMissing, {}, {}); }
  static GitError failed(std::string message) { return GitError(Kind::Failed, std::move(message), {}); }
  static GitError parse(std::string message) { return GitError(Kind::Parse, std::move(message), {}); }
  // Shown with the error's own text (strerror's wording).
  static GitError io(std::error_code code) { return GitError(Kind::Io, code.message(), code); }
  // For I/O failures reported by a lower layer that has its own sentence for them.
  static GitError io(std::error_code code, std::string text) { return GitError(Kind::Io, std::move(text), code); }
  static GitError io_errno(int error) { return io(std::error_code(error, std::generic_category())); }

  Kind kind() const noexcept { return kind_; }
  // Failed and Parse: the message as built; Io: the error's text; empty otherwise.
  const std::string& detail() const noexcept { return detail_; }
  // Io only: the system error.
  std::error_code code() const noexcept { return code_; }

  // The text the user sees.
  std::string message() const;

  friend bool operator==(const GitError& a, const GitError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  GitError(Kind kind, std::string detail, std::error_code code)
      : kind_(kind), detail_(std::move(detail)), code_(code) {}

  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

// Text of GitMissing.
inline constexpr std::string_view git_missing_text =
    "Git is not installed. Install git from your distribution's packages.";

// An input written between double quotes for a message: `"`, `\`, tab, carriage return, line feed
// and NUL as backslash escapes, characters that are not printable and combining marks as \u{hex},
// everything else (non-ASCII letters included) unchanged. Invalid UTF-8 is first replaced by U+FFFD.
std::string quoted(std::string_view text);
// Exact matches for the usual argument types, so that argument-dependent lookup never prefers
// std::quoted (a stream manipulator) for a std::string.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }
// One character (code point) between single quotes, the same escapes except that `'` is escaped
// and `"` is not.
std::string quoted_char(char32_t c);

// Output bytes as text: invalid UTF-8 replaced by U+FFFD, trailing (Unicode) white space removed.
std::string text(std::string bytes);
// The same with white space removed at both ends.
std::string trimmed_text(std::string_view bytes);

// The texts between NUL bytes (each decoded with invalid UTF-8 replaced), without the empty piece
// after a final NUL. Empty pieces elsewhere stay.
std::vector<std::string> nul_fields(std::string_view bytes);

}  // namespace git
