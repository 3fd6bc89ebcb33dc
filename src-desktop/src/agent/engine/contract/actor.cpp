#include "agent/engine/contract/actor.hpp"

#include "agent/engine/contract/actor_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers actor.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::MessageRole);
JSON_CODEC_BUILD(agent::engine::contract::Actor);
JSON_CODEC_BUILD(agent::engine::contract::CreationSource);
