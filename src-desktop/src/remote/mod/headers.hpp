#pragma once

// The request headers as the remote handlers see them: name and value pairs in the order they
// arrived, names as sent. Handlers look a header up by its first occurrence, ASCII case-insensitive.
// A plain type of ours so that the handlers, the gate and their tests stay free of the HTTP library.

#include <string>
#include <string_view>
#include <vector>

#include "remote/mod/reply.hpp"

namespace remote {

using Headers = std::vector<Header>;

// The value of the first header named `name` (ASCII case-insensitive), or null.
const std::string* first_header(const Headers& headers, std::string_view name);

}  // namespace remote
