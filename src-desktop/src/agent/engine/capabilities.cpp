/*
 * Builds, in this one translation unit, the JSON reader and writer of each capability group, of
 * the enforcement enum and of the whole matrix that capabilities.hpp declares.
 */
#include "agent/engine/capabilities.hpp"

#include "agent/engine/capabilities_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers capabilities.hpp declares.
JSON_CODEC_BUILD(agent::engine::capabilities::SessionCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::ThreadCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::TurnCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::StreamingCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::ToolCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::ApprovalCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::PlanningCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::SubagentCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::ContextCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::CheckpointCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::IdentityCapabilities);
JSON_CODEC_BUILD(agent::engine::capabilities::RuntimePolicyEnforcement);
JSON_CODEC_BUILD(agent::engine::capabilities::RuntimePolicyCapabilities);
// The whole matrix, which holds each of the groups above as a field, is built along with them.
JSON_CODEC_BUILD(agent::engine::capabilities::ProviderCapabilities);
