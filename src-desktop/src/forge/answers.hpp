#pragma once

// The answer to one request of a pull-request change as its classifiers need it. A status that
// arrived counts even when the transfer then broke off (the forge has decided); without one, what
// matters is whether the request may have reached the forge at all ("failed" or
// "outcome_unknown"). Also the few readers of answer fields the checks before and after a write
// share. The rest of what the writes share is in forge/writes.hpp. Blocking, like the client.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "http/client.hpp"

namespace forge::answers {

struct Answer {
  // The status; 0 when no answer arrived.
  long status = 0;
  http::Headers headers;
  // The whole body, when it arrived complete.
  std::optional<std::string> body;
  // With no status: whether the request may have reached the forge (false only when it failed
  // before leaving: a bad address, no connection, a failed handshake).
  bool sent = false;

  bool answered() const { return status != 0; }
  bool success() const { return status >= 200 && status <= 299; }
};

// Sends as given; a body is read up to the bound of any forge text answer.
Answer send(const http::Client& client, http::Request request);

// The body as JSON; nothing when it is missing or not JSON.
std::optional<boost::json::value> json_body(const Answer& answer);

}  // namespace forge::answers
