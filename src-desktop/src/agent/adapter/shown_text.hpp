#pragma once

// How the adapters turn what an agent program wrote into the texts a thread shows: JSON values as
// compact text with their members in byte order (equal values give equal texts, whatever order the
// program wrote them in), and long texts (tool output, results, plans, diffs) cut at 65,536 bytes,
// on a UTF-8 character boundary, and marked with a line feed and "…".

#include <cstddef>
#include <string>

#include <boost/json/fwd.hpp>

namespace agent::adapter {

// Compact JSON text (object members in byte order).
std::string compact(const boost::json::value& v);

inline constexpr std::size_t shown_text_limit = 65'536;
std::string bounded(std::string text);

}  // namespace agent::adapter
