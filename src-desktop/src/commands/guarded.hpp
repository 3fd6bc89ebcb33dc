#pragma once

// The commands' name for the lock that remembers a failed holder (base/guarded.hpp).

#include "base/guarded.hpp"

namespace commands {

using base::Guarded;
using base::Poisoned;

}  // namespace commands
