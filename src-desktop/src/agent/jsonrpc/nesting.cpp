#include "agent/jsonrpc/nesting.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace agent::jsonrpc {

namespace {

// `value` sits at `level`. Recurses no deeper than max_agent_nesting + 1: below that each
// container is one string, serialised by Boost's own (iterative) writer.
void bound(boost::json::value& value, int level) {
  if (!value.is_array() && !value.is_object()) return;
  if (level > max_agent_nesting) {
    value = boost::json::serialize(value);
    return;
  }
  if (auto* array = value.if_array()) {
    for (auto& element : *array) bound(element, level + 1);
  } else {
    for (auto& member : value.get_object()) bound(member.value(), level + 1);
  }
}

}  // namespace

void keep_deep_values_as_text(boost::json::value& message) { bound(message, 1); }

}  // namespace agent::jsonrpc
