#pragma once

// The checkpoint service's view of the engine. It holds the engine weakly: the service is reached
// from the effect executor, which the engine itself holds, so a strong handle would keep both alive
// for ever. Once the engine has closed, every call answers that storage has stopped.

#include <memory>

#include "agent/engine/checkpoints/service.hpp"
#include "agent/engine/dispatch/engine.hpp"

namespace agent::engine::checkpoints {

std::shared_ptr<ThreadAccess> engine_access(const dispatch::Engine& engine);

}  // namespace agent::engine::checkpoints
