#pragma once

// One segment of an address path made from a name that came from outside (an origin URL, a forge
// answer). Percent-encoding keeps it one segment ("/" becomes "%2F", a name of only dots becomes
// "%2E" each), so the HTTP client can neither split it nor resolve it away with the token.

#include <string>
#include <string_view>

#include "forge/transport.hpp"

namespace forge {

inline std::string url_piece(std::string_view name) { return percent_encode(name); }

}  // namespace forge
