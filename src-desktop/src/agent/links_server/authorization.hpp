#pragma once

// The bearer token of a links request. Only an "authorization" header of visible ASCII (and tab)
// that begins with "Bearer " exactly carries one; the token is the rest without surrounding white
// space, and an empty rest is none.

#include <optional>
#include <string_view>

namespace agent::links_server {

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);

}  // namespace agent::links_server
