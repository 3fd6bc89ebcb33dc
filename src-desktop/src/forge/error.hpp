#pragma once

// The error of the forge clients: a value, never thrown. Its text is what a command answers.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace forge {

class ForgeError {
 public:
  enum class Kind {
    Unreachable,   // no usable answer: no connection, none in time, or one that could not be read
    TokenRefused,  // the forge answered 401
    Message,       // a finished sentence (an HTTP error summary, a forge-side failure)
    BadResponse,   // the body is not the JSON or shape expected; `detail` says what is wrong
    NoAccount,     // no stored account for the host
    Redirect,      // a 3xx answer; the location is kept but never shown
    Invalid,       // a refused value (a host name, an id, a sign-in code); the text is a finished sentence
    Io,            // the account or avatar files could not be used
  };

  // Why Unreachable has no answer to give; each has its own text, so that a user whose forge is
  // slow or answers garbage is not sent looking for a network fault.
  enum class NoAnswer : std::uint8_t {
    no_connection,  // "<host> could not be reached.": no name, refused, TLS, nothing came back
    too_late,       // "<host> did not answer in time."
    unreadable,     // "<host> sent an answer that could not be read."
  };

  static ForgeError unreachable(std::string host, NoAnswer why = NoAnswer::no_connection) {
    ForgeError error{Kind::Unreachable, std::move(host), {}};
    error.no_answer_ = why;
    return error;
  }
  static ForgeError token_refused(std::string host) { return {Kind::TokenRefused, std::move(host), {}}; }
  static ForgeError message_text(std::string text) { return {Kind::Message, {}, std::move(text)}; }
  static ForgeError bad_response(std::string host, std::string detail) {
    return {Kind::BadResponse, std::move(host), std::move(detail)};
  }
  static ForgeError no_account(std::string host) { return {Kind::NoAccount, std::move(host), {}}; }
  static ForgeError redirect(std::optional<std::string> location, std::string host) {
    ForgeError error{Kind::Redirect, std::move(host), {}};
    error.location_ = std::move(location);
    return error;
  }
  static ForgeError invalid(std::string text) { return {Kind::Invalid, {}, std::move(text)}; }
  // Shown as the system's description followed by " (os error N)".
  static ForgeError io(std::error_code code);

  Kind kind() const noexcept { return kind_; }
  // The forge host the caller named (empty for Message, Invalid and Io).
  const std::string& host() const noexcept { return host_; }
  // BadResponse's detail; the text itself for Message, Invalid and Io.
  const std::string& detail() const noexcept { return detail_; }
  // Unreachable's reason (no_connection for every other kind).
  NoAnswer no_answer() const noexcept { return no_answer_; }
  // Redirect's "Location", when it was readable. Never part of the text.
  const std::optional<std::string>& location() const noexcept { return location_; }
  // The text the user sees.
  std::string message() const;

  bool operator==(const ForgeError&) const = default;

 private:
  ForgeError(Kind kind, std::string host, std::string detail)
      : kind_(kind), host_(std::move(host)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string host_;
  std::string detail_;
  std::optional<std::string> location_;
  NoAnswer no_answer_ = NoAnswer::no_connection;
};

}  // namespace forge
