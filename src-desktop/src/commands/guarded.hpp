#pragma once

// The commands' name for the runtime's lock that remembers a failed holder (runtime/guarded.hpp).

#include "runtime/guarded.hpp"

namespace commands {

using runtime::Guarded;
using runtime::Poisoned;

}  // namespace commands
