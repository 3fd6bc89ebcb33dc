#pragma once

// What a handler of the remote server answers, before the server writes it: a status, headers in
// the order they are set, and a body (empty: none). Handlers that need nothing of the wire work with
// this and stay free of the HTTP library; the server turns it into its response.

#include <string>
#include <string_view>
#include <vector>

namespace remote {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Reply {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;

  // The value of the first header named `name` (ASCII case-insensitive), or nothing.
  const std::string* header(std::string_view name) const;
  // Replaces every header named `name` by one with `value`.
  void set(std::string_view name, std::string value);

  bool operator==(const Reply&) const = default;
};

// A bare status with an empty body, as every refusal of the remote server is answered.
inline Reply bare(unsigned status) { return Reply{.status = status}; }

}  // namespace remote
