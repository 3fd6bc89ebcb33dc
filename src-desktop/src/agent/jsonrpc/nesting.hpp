#pragma once

// How deeply an agent's values may nest once they are ours. An agent's message is read with a
// generous depth (tool inputs carry structures of the agent's own), but every value the engine
// keeps is stored inside records of its own and read back by the codec's reader, which follows at
// most json::max_nesting levels. So that whatever an agent sends can always be read back, arrays
// and objects deeper than max_agent_nesting are kept as their compact JSON text: nothing is lost,
// and the records around a value have the other half of the reader's depth to themselves.

#include <boost/json/fwd.hpp>

#include "model/json/reader.hpp"

namespace agent::jsonrpc {

// The message itself is level 1; an array or object at a deeper level becomes a string.
inline constexpr int max_agent_nesting = json::max_nesting / 2;

// Replaces every array and object of `message` that sits deeper than max_agent_nesting with its
// compact JSON text; scalars and shallower containers stay as they are.
void keep_deep_values_as_text(boost::json::value& message);

}  // namespace agent::jsonrpc
