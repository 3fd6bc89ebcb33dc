#pragma once

#include <string>

#include "agent/engine/time.hpp"

namespace agent::engine::store {

// The engine time text of every time stored in the engine tables: UTC, RFC 3339, exactly three
// fraction digits and "Z" ("2024-05-01T12:00:00.000Z"). The fixed width makes text order equal
// time order, which the effect queue's ORDER BY relies on.
std::string time(time::DateTimeUtc at);

}  // namespace agent::engine::store
