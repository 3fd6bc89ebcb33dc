#pragma once

// The models of one page of the Codex app server's "model/list" answer, as the front end offers
// them. Pure and lenient: an entry that cannot be used is dropped, a malformed page is an empty
// list, and the answer's order is kept.

#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/models.hpp"

namespace agent::catalog {

// Each element of the page's "data": hidden ones dropped; id "model" else "id"; name
// "displayName" else the id; "isDefault"; an "effort" option from "supportedReasoningEfforts"
// whose default is "defaultReasoningEffort".
std::vector<model::ModelDescriptor> codex(const boost::json::value& page);

}  // namespace agent::catalog
