#pragma once

// File commands: the working-file list, reads, saves and path changes, and the file-edit session.

#include "commands/router.hpp"

namespace commands::files {

void register_working(Router& router);

}  // namespace commands::files
