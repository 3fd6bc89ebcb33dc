/*
 * Turns an instant into the stored time text by handing it to DateTimeUtc::format.
 */
#include "agent/engine/store/time.hpp"

namespace agent::engine::store {

std::string time(time::DateTimeUtc at) { return at.format(); }

}  // namespace agent::engine::store
