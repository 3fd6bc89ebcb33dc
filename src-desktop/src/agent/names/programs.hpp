#pragma once

// How a one-shot request talks to each agent program: the argument vectors of `codex exec` and
// `claude -p`, and the reading of what each writes back. Pure functions, no processes.
//
// Both programs run with every tool, hook, plugin and user configuration they allow switched off,
// read-only, and read the prompt from standard input: the prompt is never an argument.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/names/call.hpp"

namespace agent::names {

// `codex exec ... -`: the schema is read from `schema_file`, the answer written to `answer_file`.
std::vector<std::string> codex_args(const std::optional<std::string>& model, const std::filesystem::path& schema_file,
                                    const std::filesystem::path& answer_file);

// `claude -p ...` with the schema and the system prompt of `call`.
std::vector<std::string> claude_args(const Call& call, const std::optional<std::string>& model);

// The answer object in Codex's answer file: the trimmed text parsed as one JSON object.
std::optional<boost::json::object> parse_codex_answer(std::string_view text);

// The answer object in Claude's JSON output: the result record (the last one of type "result" when
// the output is an array), unless it reports an error; its "structured_output" object, else the
// object in its "result" text.
std::optional<boost::json::object> parse_claude_answer(std::string_view text);

}  // namespace agent::names
