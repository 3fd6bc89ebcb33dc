#pragma once

// The host names and addresses that configuration files may name (the forges' hosts and routes,
// the providers' base addresses): checked strictly, so that a file cannot smuggle a path, a user
// name or a second header into an address.

#include <optional>
#include <string_view>
#include <utility>

namespace base {

// A lower-case DNS name: letters, digits, "-" and ".", no empty label, at most 253 bytes.
bool is_host_name(std::string_view host);

// A host name, a dotted IPv4 address or a bracketed IPv6 address.
bool is_address(std::string_view text);

// "<host>:<port>" split at its last colon, the port 1 to 65535 in decimal.
std::optional<std::pair<std::string_view, unsigned>> host_and_port(std::string_view text);

}  // namespace base
