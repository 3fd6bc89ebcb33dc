#pragma once

// Readable failure messages for the sign-in records the probe tests compare.

#include <ostream>

#include "agent/model/instance.hpp"

namespace agent::model {

inline void PrintTo(const AgentAuthStatus& status, std::ostream* out) {
  constexpr const char* states[] = {"authenticated", "unauthenticated", "unknown"};
  *out << "{" << states[static_cast<int>(status.state)] << ", label " << status.label.value_or("<none>") << ", email "
       << status.email.value_or("<none>") << "}";
}

}  // namespace agent::model
