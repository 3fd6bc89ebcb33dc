#pragma once

// The error of every Jira operation: a kind the caller can branch on and the text the user sees.
// Nothing of a request (its token above all) is ever part of it.

#include <cstdint>
#include <string>
#include <system_error>

namespace host::jira {

class JiraError {
 public:
  enum class Kind : std::uint8_t { unreachable, token_refused, not_found, status, unreadable, no_account, message, io };

  static JiraError unreachable(std::string host) { return {Kind::unreachable, std::move(host), {}}; }
  static JiraError token_refused(std::string host) { return {Kind::token_refused, std::move(host), {}}; }
  static JiraError not_found(std::string what) { return {Kind::not_found, std::move(what), {}}; }
  static JiraError status(std::string text) { return {Kind::status, std::move(text), {}}; }
  static JiraError unreadable(std::string host, std::string detail) {
    return {Kind::unreadable, std::move(host), std::move(detail)};
  }
  static JiraError no_account(std::string host) { return {Kind::no_account, std::move(host), {}}; }
  static JiraError message_of(std::string text) { return {Kind::message, std::move(text), {}}; }
  static JiraError io(std::error_code code) { return {Kind::io, code.message(), {}}; }
  // An input/output failure that a lower layer has already put in words.
  static JiraError io_text(std::string text) { return {Kind::io, std::move(text), {}}; }

  Kind kind() const { return kind_; }
  // The display text.
  std::string message() const;

  bool operator==(const JiraError&) const = default;

 private:
  JiraError(Kind kind, std::string subject, std::string detail)
      : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string subject_;  // the host, the thing asked for, or the finished text
  std::string detail_;
};

}  // namespace host::jira
