#pragma once

// What every conversation with a forge shares: the application's name in each request, the
// percent-encoding of values placed in an address, and the reading of the answer's headers.

#include <string>
#include <string_view>

#include "http/client.hpp"

namespace forge {

// The "User-Agent" of every forge request.
inline constexpr std::string_view user_agent = "vantrel/0.1";

// ASCII letters, digits and "-", ".", "_", "~" stay; every other byte becomes "%" and two
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Whether a header value is usable as text: visible ASCII (space to tilde) and tabs only.
bool visible_ascii(std::string_view value);

// The first header of that (lower-case) name whose value is visible ASCII; null when the first one
// is not, or there is none.
const std::string* visible_header(const http::Headers& headers, std::string_view name);

// Whether an answer says the rate limit is spent: 429, or 403 with "x-ratelimit-remaining" exactly
// "0" or with a "retry-after" header (an empty value counts).
bool rate_limited(long status, const http::Headers& headers);

}  // namespace forge
