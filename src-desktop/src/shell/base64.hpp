#pragma once

// Standard Base64 for the byte bodies of the bridge: the system's one codec.

#include "os/base64.hpp"

namespace shell {

using os::base64_decode;
using os::base64_encode;

}  // namespace shell
