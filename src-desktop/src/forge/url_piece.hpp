#pragma once

// One segment of an address path made from a name that came from outside (an origin URL, a forge
// answer). Percent-encoding keeps it one segment ("/" becomes "%2F"); a name of only dots is
// encoded too, because "." and ".." segments are resolved away by the HTTP client and would move
// the request, with its token, to another path.

#include <algorithm>
#include <string>
#include <string_view>

#include "forge/transport.hpp"

namespace forge {

inline std::string url_piece(std::string_view name) {
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; })) {
    std::string dots;
    for (std::size_t i = 0; i < name.size(); ++i) dots += "%2E";
    return dots;
  }
  return percent_encode(name);
}

}  // namespace forge
