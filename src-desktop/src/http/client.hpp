#pragma once

// The one HTTP client of the application, over libcurl.
//
// Every request is bounded: a time-out for the whole exchange, a cap on the body (a larger body
// fails the request instead of filling memory), redirects never followed (a 3xx answer comes back
// as it is), only http and https, certificates checked against the system's store (and an extra
// file of trusted certificates, when the options name one). A request blocks its thread:
// asynchronous code runs it on the blocking pool (Runtime::spawn_blocking). Any number of threads
// may use one Client at once; its copies share a few idle libcurl handles, so that a later request
// to the same place reuses the open connection. A write (any method but GET) always opens a
// connection of its own: libcurl may silently send a request again on a reused connection that
// turns out dead, which must never happen to a write.
//
// Nothing here logs requests or answers: their headers and bodies may hold tokens.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  // The answer's header fields in arrival order: names in lower case, values as sent without the
  // white space around them. A name sent twice appears twice.
  Headers headers;
  std::string body;
  bool truncated = false;  // only with Request::truncate: the body was longer than the cap

  // The value of the first field of that name (given in lower case), or null.
  const std::string* header(std::string_view name) const;
};

// One request. Header values are sent as given; callers check what comes from outside (a header
// that holds a line break or a NUL is refused, never sent).
enum class Method : std::uint8_t { get, post, put, patch, del };

struct Request {
  Method method = Method::get;
  std::string url;
  Headers headers;
  std::string body;  // sent as is (with the caller's "Content-Type"); empty for none
  // Overrides of the client's options for this request only.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> max_body_bytes;
  // When set, a body longer than `max_body_bytes` is not an error: reading stops at the cap and the
  // answer comes back with the first `max_body_bytes` bytes and `truncated`.
  bool truncate = false;
  // A read sent with a body (a GraphQL query): like a GET it may go out on a connection kept from
  // an earlier request. Every other request with a body is a write and gets a new connection, so
  // that libcurl never sends it a second time after finding a kept connection closed.
  bool repeatable = false;
  // When set, the transfer stops as soon as the flag is seen true (within about a second, at the
  // next progress of libcurl): the caller that gave up on the answer ends the request.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // When set, called with the status once the answer's header fields are in: false leaves the
  // body unread (the connection is dropped) and the answer comes back with an empty body.
  std::function<bool(long status)> read_body;
  // When set, called with the length of every piece of the body as it arrives (before the next
  // piece is read) and the body's length as the answer announced it, if it did.
  std::function<void(std::size_t bytes, std::optional<std::uint64_t> announced)> on_chunk;
  // When set, a connection is opened only to an address it accepts (the one about to be connected
  // to, after the name lookup and the client's routes); a refused address is no connection
  // (Error::Kind::Connect). Such a request never takes a kept connection, which was not checked.
  std::function<bool(const sockaddr& address)> accept_address;
};

struct Error {
  enum class Kind {
    InvalidUrl,  // the address cannot be used as given
    Connect,     // no connection (name lookup, refused, TLS)
    TimedOut,    // no complete answer within the time-out
    TooLarge,    // the body is larger than the cap
    BadAnswer,   // an answer came that is not readable HTTP (no status line, a broken encoding)
    Transfer,    // the exchange broke off
  };
  Kind kind = Kind::Transfer;
  std::string detail;  // libcurl's description
  // The answer's status and header fields when they had arrived before the failure (a body cut
  // off, too large or too late); 0 and none when no answer arrived.
  long status = 0;
  Headers headers;
  // Whether any byte of the request may have reached the server: false only when the failure came
  // before the request was written (a bad address, no name, no connection, a failed handshake).
  // A write whose request may have left has an unknown outcome.
  bool sent = false;

  // The text the user sees, a full sentence.
  std::string message() const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // the whole exchange
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  std::string user_agent = "Vantrel";
  // A PEM file of certificates trusted besides the system's store (empty: none).
  std::string extra_ca_file;
  // "host:port:address:port" routes (libcurl's CONNECT_TO): the request still names the host (Host,
  // SNI, certificate check) but the connection goes to the address given.
  std::vector<std::string> connect_to;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // A GET with the client's time-out and body cap.
  std::expected<Response, Error> get(std::string_view url, const Headers& headers = {}) const;
  std::expected<Response, Error> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Shared;
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace http
