#pragma once

// Tests compare an agent layer's failure with the text the user would see, and print it when an
// expectation fails: `EXPECT_EQ(started.error(), "Claude initialize failed: The process ended.")`.
// Production code never compares an error's text; it branches on the kind.

#include <ostream>
#include <string_view>

#include "agent/error/error.hpp"

namespace agent {

inline bool operator==(const AgentError& error, std::string_view text) { return error.message() == text; }

inline std::ostream& operator<<(std::ostream& out, const AgentError& error) { return out << error.message(); }

}  // namespace agent
