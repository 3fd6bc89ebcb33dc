#pragma once

// The model list of an Agent Client Protocol agent, read from its answer to session/new or
// session/load ("models": {"availableModels": [...], "currentModelId": ...}). Pure and lenient:
// entries it cannot use are dropped, a malformed answer gives an empty list, the answer's order is
// kept.

#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/models.hpp"

namespace agent::catalog {

// One descriptor per object of models.availableModels with a string "modelId": its name ("name"
// when a string, else the id), default when it equals models.currentModelId, never legacy, no
// options.
std::vector<model::ModelDescriptor> acp(const boost::json::value& session);

}  // namespace agent::catalog
