#pragma once

// The one HTTP client of the application, over libcurl.
//
// Every request is bounded: a time-out for the whole exchange, a cap on the body (a larger body
// fails the request instead of filling memory), redirects never followed (a 3xx answer comes back
// as it is), only http and https, certificates checked against the system's store. A request
// blocks its thread: asynchronous code runs it on the blocking pool (Runtime::spawn_blocking).
// A Client holds only its options; any number of threads may use one at once.
//
// Nothing here logs requests or answers: their headers and bodies may hold tokens.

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
  // The answer's header fields in arrival order: names in lower case, values as sent without the
  // white space around them. A name sent twice appears twice.
  Headers headers;
  std::string body;

  // The value of the first field of that name (given in lower case), or null.
  const std::string* header(std::string_view name) const;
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
  // The answer's status and header fields when they had arrived before the failure (a body cut
  // off, too large or too late); 0 and none when no answer arrived.
  long status = 0;
  Headers headers;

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
