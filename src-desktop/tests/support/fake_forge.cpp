// The fake forge's server, compiled once into its own library: Beast over TLS is slow to build,
// and every test binary, benchmark and the server program link this one copy.
#include "support/fake_forge_impl.hpp"
