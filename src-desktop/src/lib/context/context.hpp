#pragma once

// The application context that the window shell is built from: identity, package information,
// the embedded front end with its policy, the window grants, and the settings of the deep-link and
// updater features. Built once, on the thread the process entry sets aside for it.

#include <expected>
#include <memory>

#include "lib/context/assets.hpp"
#include "lib/context/config.hpp"
#include "shell/context.hpp"

namespace context {

// The shell's context for these build values, serving `store`. The per-user folders are left to
// the shell, which derives them from the identifier. Fails as make_config does.
std::expected<shell::Context, ContextError> build_context(const BuildValues& values,
                                                          std::shared_ptr<const AssetStore> store);

// The context of this build over the embedded front end.
std::expected<shell::Context, ContextError> build_context();

}  // namespace context
