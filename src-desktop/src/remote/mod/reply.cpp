#include "remote/mod/reply.hpp"

#include <algorithm>

namespace remote {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

const std::string* Reply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return &h.value;
  return nullptr;
}

void Reply::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

}  // namespace remote
