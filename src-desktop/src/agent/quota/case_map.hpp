#pragma once

// Unicode case mapping for the plan captions: the full lower-case and upper-case mappings of single
// code points, without the context- and language-dependent rules (a final sigma lower-cases to σ
// like any other). Texts are UTF-8; bytes that are not valid UTF-8 pass through unchanged.

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::quota::text_case {

// Appends the mapping of one code point (one to three code points).
void append_lower(char32_t c, std::u32string& out);
void append_upper(char32_t c, std::u32string& out);

std::string to_lower(std::string_view text);
// The text with its first code point upper-cased and the rest unchanged.
std::string upper_first(std::string_view text);

}  // namespace agent::quota::text_case
