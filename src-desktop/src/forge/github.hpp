#pragma once

// The addresses of a GitHub host: the public service answers its REST interface at its API host,
// an Enterprise host under "/api/v3" of its own name.

#include <string>
#include <string_view>

#include "forge/settings.hpp"

namespace forge::github {

// The REST base without a trailing "/": the public API host's origin for exactly the public web
// host (no other letter case, no port), "<origin of host>/api/v3" for any other.
std::string rest_url(const Settings& settings, std::string_view host);

}  // namespace forge::github
