/*
 * Scans the headers in arrival order and returns the first whose name matches, ignoring ASCII
 * case.
 */
#include "remote/mod/headers.hpp"

#include "base/text.hpp"

namespace remote {

const std::string* first_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers)
    if (base::equals_ascii_nocase(header.name, name)) return &header.value;
  return nullptr;
}

}  // namespace remote
