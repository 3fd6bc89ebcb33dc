#pragma once

// One one-shot request to an agent program: a short text (a thread's title, a branch name, a
// commit message, a pull request's title and description) that an agent program writes once,
// outside any chat session, as a JSON object matching a schema.
//
// A Call is what the caller decides (schema, prompt, time limit, system prompt); `names::run`
// (run.hpp) runs it once with one model, and `services::Drafts::draft` tries the candidate models
// in turn. The prompt holds user text and is only ever written to the program's standard input,
// never to an argument, a log record or a file name.

#include <chrono>
#include <string>
#include <string_view>

#include "agent/names/rules.hpp"

namespace agent::names {

struct Call {
  std::string schema;  // a JSON Schema document, compact; the answer must satisfy it
  std::string prompt;  // the whole prompt, fed on standard input
  std::chrono::milliseconds timeout{0};  // for the whole run, the kill included
  std::string_view system_prompt;        // static text; Claude only
};

// The naming request of `kind` for the user's message (trimmed and cut to 8000 characters).
Call call(Kind kind, std::string_view message);

// A naming request's limit; commit and pull request texts take longer.
inline constexpr std::chrono::seconds naming_timeout{60};

}  // namespace agent::names
