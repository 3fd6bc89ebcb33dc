#pragma once

// The model list of a Claude Code session, read from the program's answer to its "initialize"
// control request. The program stores no catalogue of its own: every entry comes from the answer,
// in the answer's order. Names are made readable ("Claude Sonnet 4.5") and older versions of a model
// family are marked legacy, so that the front end can offer the current ones first.
//
// Everything here is pure: malformed entries are dropped and a malformed answer is an empty list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/model/models.hpp"

namespace agent::catalog {

// The family and version of a Claude model id ("claude-sonnet-4-5-20250929": family "sonnet",
// version 4.5). The version has no trailing zeros (4.0 is 4) and may be empty.
struct Lineage {
  std::string family;  // lower-case words joined by single spaces
  std::vector<std::uint32_t> version;
  bool operator==(const Lineage&) const = default;
};

// The descriptors of the answer's "models" array.
std::vector<model::ModelDescriptor> claude(const boost::json::value& answer);

// The lineage of a model text; none when it names no family word.
std::optional<Lineage> claude_lineage(std::string_view model);

// "Sonnet 4.5": the family words capitalised, then the version when there is one.
std::string claude_name(const Lineage& lineage);

}  // namespace agent::catalog
