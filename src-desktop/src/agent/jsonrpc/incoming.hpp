#pragma once

// What an agent connection hands to its adapter, apart from the connection itself, so that the
// code turning agent messages into session output (translators, which never include Asio) can
// name them.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace agent::jsonrpc {

// The error of one request.
struct RpcError {
  std::int64_t code = -32000;
  std::string message;
  std::optional<boost::json::value> data;  // only error answers of the child carry it
  bool from_peer = false;                  // an error answer the child sent, not one made here
  // "{message} (code {code})" for an error answer of the child; the message alone for one made here.
  std::string display() const;
  bool operator==(const RpcError&) const = default;
};

using Outcome = std::expected<boost::json::value, RpcError>;

// Why the connection ended its agent itself. Only the first cause counts; an agent that ended on
// its own, or was killed by its owner, has none.
struct EndReason {
  enum class Kind {
    LineTooLong,     // a line over 64 MiB: "The process wrote a line longer than 64 MiB."
    StoppedReading,  // a bounded write not taken within the write time-out: "The process stopped reading."
    Unanswered,      // a request past its time-out: "{method} did not answer within {s}s."
  };
  Kind kind = Kind::LineTooLong;
  std::string message;  // a full sentence, as above
  bool operator==(const EndReason&) const = default;
};

namespace incoming {
struct Notification {
  std::string method;
  boost::json::value params;  // null when absent
};
struct Request {
  std::string method;
  boost::json::value params;  // null when absent
  boost::json::value id;      // exactly as received; pass it back to respond / respond_error
};
// An object with neither a string "method" nor an "id" (every Claude stream-JSON line).
struct Unrecognized {
  boost::json::object object;
};
// An answer whose id no waiting request holds: the answers to send_request_as.
struct Response {
  std::uint64_t id = 0;
  Outcome outcome;
};
// Sent once, last, after the output ended and the child was reaped.
struct Exited {
  std::optional<int> code;           // only when the process exited normally
  std::optional<EndReason> reason;  // when the connection itself ended the process, why
};
}  // namespace incoming

struct Incoming : std::variant<incoming::Notification, incoming::Request, incoming::Unrecognized, incoming::Response,
                               incoming::Exited> {
  using variant::variant;
  using Notification = incoming::Notification;
  using Request = incoming::Request;
  using Unrecognized = incoming::Unrecognized;
  using Response = incoming::Response;
  using Exited = incoming::Exited;
};

}  // namespace agent::jsonrpc
