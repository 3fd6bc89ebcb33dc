#pragma once

// The two pull-request words that are read as well as written: a pull request's state (the state
// filter of a listing, and the state the engine keeps in a chat thread's linked pull requests) and a
// merge method (what a merge asks for, and what a repository allows). They live apart from the
// pull-request records so that the engine's thread records name them without the whole forge model.
//
// Both read only their exact lower-case words; "Merged" lists the words it expected. The codec also
// takes a word written as a one-key object, {"merged": null}, which older stored links hold.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace model {

enum class PullRequestState : std::uint8_t { open, closed, merged };

enum class MergeMethod : std::uint8_t { merge, squash, rebase };

std::string to_json(PullRequestState value);
std::string to_json(MergeMethod value);
std::expected<PullRequestState, json::Error> read_pull_request_state(std::string_view text);
std::expected<PullRequestState, json::Error> read_pull_request_state_value(const boost::json::value& value);
std::expected<MergeMethod, json::Error> read_merge_method(std::string_view text);
std::expected<MergeMethod, json::Error> read_merge_method_value(const boost::json::value& value);

}  // namespace model

// Read and written out of line: the tables live in pull_request_state_codec.hpp, the reader and
// writer are built once, in pull_request_state.cpp.
JSON_CODEC(model::PullRequestState, enumeration, "PullRequestState");
JSON_CODEC(model::MergeMethod, enumeration, "MergeMethod");

