#include "agent/jsonrpc/incoming.hpp"

#include <fmt/format.h>

namespace agent::jsonrpc {

std::string RpcError::display() const { return fmt::format("{} (code {})", message, code); }

}  // namespace agent::jsonrpc
