#pragma once

// The one HTTP client of the application, over libcurl.
//
// Every request is bounded: a time-out for the whole exchange, a cap on the body (a larger body
// fails the request instead of filling memory), redirects never followed (a 3xx answer comes back
// as it is), only http and https, certificates checked against the system's store. A request
// blocks its thread: asynchronous code runs it on the blocking pool (Runtime::spawn_blocking).
// A Client holds only its options; any number of threads may use one at once.
//
// Nothing here logs request or answer bodies: they may hold tokens.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string body;
};

struct Error {
  enum class Kind {
    InvalidUrl,  // the address cannot be used as given
    Connect,     // no connection (name lookup, refused, TLS)
    TimedOut,    // no complete answer within the time-out
    TooLarge,    // the body is larger than the cap
    Transfer,    // the exchange broke off
  };
  Kind kind = Kind::Transfer;
  std::string detail;  // libcurl's description

  // The text the user sees, a full sentence.
  std::string message() const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // the whole exchange
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  std::string user_agent = "Vantrel";
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  std::expected<Response, Error> get(std::string_view url, const Headers& headers = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace http
