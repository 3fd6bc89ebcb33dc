#pragma once

// Commit messages and pull request texts written by an agent program: the one-shot request built
// from the context that the draft commands gathered from git, the reading of the answer into the
// record the commands return, and the two cleaning rules for generated texts (a single line and a
// Markdown body), which the thread title rule shares.
//
// The context (branch names, titles, commit messages, patches) is data from the repository and
// goes into the prompt only; the instructions tell the program not to follow anything inside it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/names/call.hpp"
#include "model/history.hpp"

namespace agent::request_text {

struct CommitContext {
  std::string files;  // the staged files, one text
  std::string patch;  // the staged patch
  bool cut = false;   // either was cut short
  std::optional<std::string> branch;
  std::optional<std::string> chat_title;
};

struct PullRequestContext {
  std::string branch;
  std::string base;
  std::vector<std::string> commits;  // messages, oldest first
  std::string files;
  std::string patch;
  bool cut = false;  // any of them was cut short
  std::optional<std::string> chat_title;
};

// A pull request's title and description as drafted.
struct PullRequestText {
  std::string title;
  std::string body;
  bool operator==(const PullRequestText&) const = default;
};

inline constexpr std::chrono::seconds draft_timeout{120};

names::Call commit_call(const CommitContext& context);
// The subject (cleaned to one line of at most 100 characters) and the body; nothing without a
// usable subject. NUL characters are removed from the body.
std::optional<::model::CommitText> read_commit(const boost::json::object& answer);

names::Call call(const PullRequestContext& context);
// The title (one line of at most 120 characters) and the body; nothing without a usable title.
std::optional<PullRequestText> read(const boost::json::object& answer);

// Trimmed, one surrounding code fence removed, at most 60000 bytes (cut at a character boundary).
std::string clean_body(std::string_view text);

}  // namespace agent::request_text
