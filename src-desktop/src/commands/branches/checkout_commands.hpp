#pragma once

// Registers the checkout, branch and tag creation, rename and tracking, merge and rebase commands
// (changes/checkout.hpp, branch_refs.hpp, merge_rebase.hpp). The pull-request checkout and the
// conflict prediction start with the forge of the repository and are registered with the forge
// commands; their git work is git::switch_::checkout_pull_request and git::conflicts::predict.

#include "commands/router.hpp"

namespace commands::branches {

void register_checkout(Router& router);

}  // namespace commands::branches
