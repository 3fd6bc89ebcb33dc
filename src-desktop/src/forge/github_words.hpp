#pragma once

// Words of GitHub's GraphQL answers that more than one reader turns into records.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "model/pull_request.hpp"

namespace forge::github {

// The account kind at `pointer` ("__typename"): a bot is a bot; a person, a mannequin (an imported
// account) or an organisation is not; anything else is not known.
inline std::optional<bool> is_bot(const boost::json::value& node, std::string_view pointer) {
  const auto* kind = base::lenient::string_at(node, pointer);
  if (kind == nullptr) return std::nullopt;
  if (*kind == "Bot") return true;
  if (*kind == "User" || *kind == "Mannequin" || *kind == "Organization") return false;
  return std::nullopt;
}

// A submitted review's state; a pending review (or any other word) has none.
inline std::optional<model::ReviewState> review_state(std::string_view word) {
  if (word == "APPROVED") return model::ReviewState::approved;
  if (word == "CHANGES_REQUESTED") return model::ReviewState::changes_requested;
  if (word == "COMMENTED") return model::ReviewState::commented;
  if (word == "DISMISSED") return model::ReviewState::dismissed;
  return std::nullopt;
}

}  // namespace forge::github
