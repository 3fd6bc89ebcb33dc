#include "agent/jsonrpc/incoming.hpp"

#include <fmt/format.h>

namespace agent::jsonrpc {

std::string RpcError::display() const {
  // A failure made here (the process ended, a time-out) has no code worth showing: it is ours.
  if (!from_peer) return message;
  return fmt::format("{} (code {})", message, code);
}

}  // namespace agent::jsonrpc
