#include "agent/adapter/output.hpp"

namespace agent::adapter {

bool IncomingRequest::operator==(const IncomingRequest&) const = default;

}  // namespace agent::adapter
