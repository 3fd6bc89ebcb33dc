/*
 * Header lookup and replacement on a Reply, with names matched ASCII case-insensitively.
 */
#include "remote/mod/reply.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace remote {

const std::string* Reply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::equals_ascii_nocase(h.name, name)) return &h.value;
  return nullptr;
}

void Reply::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return base::equals_ascii_nocase(h.name, name); });
  // The new header goes last, so a header set again moves to the end of the order.
  headers.push_back(Header{std::string(name), std::move(value)});
}

}  // namespace remote
