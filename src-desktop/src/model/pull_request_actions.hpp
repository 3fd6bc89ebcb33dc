#pragma once

// The four actions that change a pull request on its forge (create, merge, close or reopen, approve
// or take the approval back): their inputs, read from a command's "input" argument, and their
// failures, written as one bare reason word so that the front end reacts to the reason rather than
// show a sentence. The merge method is `MergeMethod` (pull_request_state.hpp).
//
// Inputs skip unknown keys and name the first missing required key in declaration order; the
// defaulted keys of a creation (body, draft) take their defaults when missing and refuse null.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"
#include "model/pull_request_state.hpp"

namespace model {

struct PullRequestCreateInput {
  std::string account_login;
  std::string head_branch;  // the branch to merge
  std::string base_branch;  // the branch to merge into
  std::string title;
  std::string body;  // missing: empty
  bool draft = false;

  bool operator==(const PullRequestCreateInput&) const = default;
};

// `head_oid` is the head commit the user agreed to merge.
struct PullRequestMergeInput {
  std::uint64_t number = 0;
  std::string url;
  std::string head_oid;
  std::string account_login;
  MergeMethod method = MergeMethod::merge;

  bool operator==(const PullRequestMergeInput&) const = default;
};

enum class PullRequestStateChange : std::uint8_t { close, reopen };

struct PullRequestStateInput {
  std::uint64_t number = 0;
  std::string url;
  std::string account_login;
  PullRequestStateChange change = PullRequestStateChange::close;

  bool operator==(const PullRequestStateInput&) const = default;
};

// `approved` false takes the approval back.
struct PullRequestApprovalInput {
  std::uint64_t number = 0;
  std::string url;
  std::string head_oid;
  std::string account_login;
  bool approved = false;

  bool operator==(const PullRequestApprovalInput&) const = default;
};

// What the reasons say: the forge did not accept the credentials ("authentication") or refused the
// account the action ("forbidden"); the input no longer matches the repository's connected forge,
// remote or account ("context_changed"); the request went out but its outcome is not known, so the
// action may have happened ("outcome_unknown"); "failed" is any other failure.
enum class PullRequestCreateError : std::uint8_t {
  authentication,
  forbidden,
  context_changed,
  invalid_input,
  rejected,
  rate_limited,
  failed,
  outcome_unknown,
};

enum class PullRequestMergeError : std::uint8_t {
  authentication,
  forbidden,
  context_changed,
  head_changed,  // the head is no longer the commit the user agreed to
  not_open,
  not_mergeable,
  method_not_allowed,
  rate_limited,
  failed,
  outcome_unknown,
};

enum class PullRequestStateError : std::uint8_t {
  authentication,
  forbidden,
  context_changed,
  state_changed,  // the state changed meanwhile
  refused,
  rate_limited,
  failed,
  outcome_unknown,
};

enum class PullRequestApprovalError : std::uint8_t {
  unavailable,  // approvals are not available for this pull request
  authentication,
  forbidden,
  head_changed,
  context_changed,
  not_open,
  not_allowed,  // the account may not approve it
  processing,   // the forge is still processing the pull request
  failed,
};

std::string to_json(PullRequestStateChange value);
std::string to_json(PullRequestCreateError value);
std::string to_json(PullRequestMergeError value);
std::string to_json(PullRequestStateError value);
std::string to_json(PullRequestApprovalError value);

std::expected<PullRequestCreateInput, json::Error> read_pull_request_create_input(std::string_view text);
std::expected<PullRequestCreateInput, json::Error> read_pull_request_create_input_value(const boost::json::value& value);
std::expected<PullRequestMergeInput, json::Error> read_pull_request_merge_input(std::string_view text);
std::expected<PullRequestMergeInput, json::Error> read_pull_request_merge_input_value(const boost::json::value& value);
std::expected<PullRequestStateInput, json::Error> read_pull_request_state_input(std::string_view text);
std::expected<PullRequestStateInput, json::Error> read_pull_request_state_input_value(const boost::json::value& value);
std::expected<PullRequestApprovalInput, json::Error> read_pull_request_approval_input(std::string_view text);
std::expected<PullRequestApprovalInput, json::Error> read_pull_request_approval_input_value(
    const boost::json::value& value);

}  // namespace model

// Read and written out of line: the tables live in pull_request_actions_codec.hpp, the reader and
// writer are built once, in pull_request_actions.cpp.
JSON_CODEC(model::PullRequestCreateInput, record, "PullRequestCreateInput");
JSON_CODEC(model::PullRequestMergeInput, record, "PullRequestMergeInput");
JSON_CODEC(model::PullRequestStateChange, enumeration, "PullRequestStateChange");
JSON_CODEC(model::PullRequestStateInput, record, "PullRequestStateInput");
JSON_CODEC(model::PullRequestApprovalInput, record, "PullRequestApprovalInput");
JSON_CODEC(model::PullRequestCreateError, enumeration, "PullRequestCreateError");
JSON_CODEC(model::PullRequestMergeError, enumeration, "PullRequestMergeError");
JSON_CODEC(model::PullRequestStateError, enumeration, "PullRequestStateError");
JSON_CODEC(model::PullRequestApprovalError, enumeration, "PullRequestApprovalError");

