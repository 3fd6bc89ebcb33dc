#pragma once

// The error of the forge clients: a value, never thrown. Its text is what a command answers.

#include <string>
#include <system_error>

namespace forge {

class ForgeError {
 public:
  enum class Kind {
    Invalid,  // a refused value (a host name, an id); the text is a finished sentence
    Io,       // the account folder or an account file could not be used
  };

  static ForgeError invalid(std::string text) { return ForgeError(Kind::Invalid, std::move(text)); }
  // Shown as the system's description followed by " (os error N)".
  static ForgeError io(std::error_code code);

  Kind kind() const noexcept { return kind_; }
  // The text the user sees.
  const std::string& message() const noexcept { return text_; }

  bool operator==(const ForgeError&) const = default;

 private:
  ForgeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace forge
