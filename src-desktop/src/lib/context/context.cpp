/*
 * Builds the shell's context from the build values and an asset store. make_config first checks
 * and derives the identity and feature settings; build_context then copies them into a fresh
 * shell::Context. The package fields come partly from that config and partly from the values
 * themselves. The form without arguments uses this build's values and its embedded store.
 */
#include "lib/context/context.hpp"

#include <utility>

#include "shell/acl.hpp"

namespace context {

std::expected<shell::Context, ContextError> build_context(const BuildValues& values,
                                                          std::shared_ptr<const AssetStore> store) {
  auto config = make_config(values);
  // A failed config returns before any field of the context is set, and its error passes on
  // unchanged.
  if (!config) return std::unexpected(std::move(config.error()));

  shell::Context context;
  context.identifier = config->identifier;
  context.product_name = config->product_name;
  context.package = shell::PackageInfo{
      .name = config->product_name,
      .version = config->version,
      .authors = values.author,
      .description = values.description,
      .crate_name = values.package_name,
  };
  context.assets = asset_resolver(std::move(store));
  context.capabilities = shell::default_capabilities();
  context.deep_link_schemes = config->deep_link_schemes;
  context.updater_public_key = config->updater_public_key;
  return context;
}

std::expected<shell::Context, ContextError> build_context() {
  return build_context(build_values(), embedded_asset_store());
}

}  // namespace context
