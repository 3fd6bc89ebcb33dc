#pragma once

// The base branches that pull requests of one repository should go into: a default for any
// branch, and a base chosen per branch that overrides it. The forge commands answer with it, the
// projects service keeps one per repository in its settings file, and agent sessions are told
// which base their branch targets.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace model {

struct RequestTargets {
  std::optional<std::string> default_base;
  std::map<std::string, std::string> branch_bases;  // source branch -> base branch, byte order

  bool operator==(const RequestTargets&) const = default;
};

// The targets of every repository, by repository key, in byte order of the key.
using RequestTargetsMap = std::map<std::string, RequestTargets>;

std::string to_json(const RequestTargets& value);
boost::json::value to_json_value(const RequestTargets& value);
boost::json::value to_json_value(const RequestTargetsMap& value);

// A whole map from JSON text: "branchBases" is required in every entry, a missing "defaultBase"
// reads as none, a repository key given twice keeps the later entry.
std::expected<RequestTargetsMap, json::Error> read_request_targets_map(std::string_view text);

}  // namespace model

// Read and written out of line: the tables live in request_targets_codec.hpp, the reader and
// writer are built once, in request_targets.cpp.
JSON_CODEC(model::RequestTargets, record, "RequestTargets");
