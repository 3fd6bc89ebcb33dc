#pragma once

// The trusted link hosts as the front end shows and prunes them: `list_trusted_link_hosts` and
// `remove_trusted_link_host`, both on the main thread over the data folder of `Core`.

#include <expected>
#include <string>
#include <vector>

#include "host/links/trusted_links.hpp"

namespace commands {

struct Core;
class Router;

std::vector<std::string> list_trusted_link_hosts(const Core& core);
// What is left after dropping the host (without regard to ASCII case).
std::expected<std::vector<std::string>, host::trusted_links::SaveError> remove_trusted_link_host(const Core& core,
                                                                                                 std::string host);

void register_host_trusted_links(Router& router);

}  // namespace commands
