/*
 * Builds the JSON readers and writers of the agent instance, auth, version and update records from
 * the tables in instance_codec.hpp. It then defines the functions instance.hpp declares, each a
 * direct call into the generic json layer.
 */
#include "agent/model/instance.hpp"

#include "agent/model/instance_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers instance.hpp declares.
JSON_CODEC_BUILD(agent::model::AgentHarness);
JSON_CODEC_BUILD(agent::model::AgentInstance);
JSON_CODEC_BUILD(agent::model::AgentAuthState);
JSON_CODEC_BUILD(agent::model::AgentAuthStatus);
JSON_CODEC_BUILD(agent::model::AgentVersionState);
JSON_CODEC_BUILD(agent::model::AgentVersionAdvisory);
JSON_CODEC_BUILD(agent::model::AgentInstanceStatus);
JSON_CODEC_BUILD(agent::model::AgentUpdateOutcome);
JSON_CODEC_BUILD(agent::model::AgentUpdateResult);
JSON_CODEC_BUILD(agent::model::AgentUpdateError);

namespace agent::model {

// The write overloads give text. The to_value overloads below give the same records as a
// boost::json::value, which a caller can place inside a larger JSON value.
std::string write(const AgentInstance& instance) { return json::write(instance); }
std::string write(const std::vector<AgentInstance>& instances) { return json::write(instances); }
std::string write(const AgentInstanceStatus& status) { return json::write(status); }
std::string write(const AgentUpdateResult& result) { return json::write(result); }
std::string write(AgentUpdateError error) { return json::write(error); }

boost::json::value to_value(const AgentInstance& instance) { return json::to_value(instance); }
boost::json::value to_value(const std::vector<AgentInstance>& instances) { return json::to_value(instances); }
boost::json::value to_value(const AgentInstanceStatus& status) { return json::to_value(status); }
boost::json::value to_value(const AgentUpdateResult& result) { return json::to_value(result); }
boost::json::value to_value(AgentUpdateError error) { return json::to_value(error); }

// Of the records built here, this file reads only AgentInstance, a list of AgentInstance and
// AgentHarness. The single ones come from parsed values, the list from text.
std::expected<AgentInstance, json::Error> read_agent_instance_value(const boost::json::value& argument) {
  return json::read_value<AgentInstance>(argument);
}

std::expected<std::vector<AgentInstance>, json::Error> read_agent_instances(std::string_view text) {
  return json::read<std::vector<AgentInstance>>(text);
}

std::expected<AgentHarness, json::Error> read_agent_harness_value(const boost::json::value& argument) {
  return json::read_value<AgentHarness>(argument);
}

}  // namespace agent::model
