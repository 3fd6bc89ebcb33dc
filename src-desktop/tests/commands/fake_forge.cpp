// The fake forge's server, compiled once for this test binary.
#include "support/fake_forge_impl.hpp"
