#pragma once

// The texts an agent session is given besides the user's messages: the guidance, one block of
// working instructions fixed at the session's start (where to save screenshots for the user and
// how to use the tool servers the session has), and the request-target block sent with the turn
// that starts a run (which base a new pull request from the chat's branch should target).
// Pure; never fail.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/request_targets.hpp"

namespace agent::guidance {

// Which tool servers the session was given, and so which notes the guidance holds.
struct Tools {
  bool browser = false;  // the chat's agent browser
  bool links = false;    // the links server ("vantrel"): pull-request links and HTML reports
  bool devices = false;  // the links server's simulator tools
};

// Paragraphs separated by one empty line: the base paragraph, where screenshots go (the folder
// written as a JSON string, so that no path can end the sentence early), then the notes of the
// tools given.
std::string build(const std::filesystem::path& screenshot_dir, Tools tools);

// "<vantrel_request_target>", the preference as compact JSON {"preferredBase", "sourceBranch"}
// (null where absent; branch names are data inside JSON strings and cannot break out of the line),
// the instructions, the closing tag and an empty line.
std::string request_target(const std::optional<std::string>& source_branch,
                           const std::optional<std::string>& preferred_base);

// The block sent instead when the saved preference could not be read.
std::string_view request_target_fallback();

// The base a branch's pull requests go into: the branch's own saved base, else the repository's
// default (possibly none). A detached HEAD (no branch) takes the default.
std::optional<std::string> preferred_base(const ::model::RequestTargets& targets,
                                          const std::optional<std::string>& branch);

}  // namespace agent::guidance
