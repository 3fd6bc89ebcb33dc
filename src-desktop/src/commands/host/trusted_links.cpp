/*
 * Exposes the trusted-host store to the front end: both commands hand the data folder from `Core`
 * straight to the store, which does the reading, matching and saving.
 */
#include "commands/host/trusted_links.hpp"

#include "commands/declare.hpp"

namespace commands {

std::vector<std::string> list_trusted_link_hosts(const Core& core) {
  return host::trusted_links::list(core.data_dir);
}

std::expected<std::vector<std::string>, host::trusted_links::SaveError> remove_trusted_link_host(const Core& core,
                                                                                                 std::string host) {
  return host::trusted_links::remove(core.data_dir, host);
}

void register_host_trusted_links(Router& router) {
  declare<&list_trusted_link_hosts>(router, "list_trusted_link_hosts");
  // The "host" argument fills the second parameter.
  declare<&remove_trusted_link_host>(router, "remove_trusted_link_host", "host");
}

}  // namespace commands
