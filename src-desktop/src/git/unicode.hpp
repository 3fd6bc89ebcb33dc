#pragma once

// The Unicode property of the git layer's quoted messages. White space, control characters and
// code points are base/text.hpp's.

#include <cstddef>
#include <string>
#include <string_view>

namespace git::unicode {

// Whether a quoted message writes `c` as \u{...}.
bool escaped_in_quotes(char32_t c);

}  // namespace git::unicode
