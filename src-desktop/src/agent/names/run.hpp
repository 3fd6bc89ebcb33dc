#pragma once

// One run of a one-shot request: the instance's agent program (`claude -p` or `codex exec`) is
// started once in a fresh temporary folder ("torva-name-" and six random characters, in
// $XDG_RUNTIME_DIR when the session has one, else in the system's temporary folder), in a process
// group of its own, the prompt is written to its standard input, and its answer object is read
// back (Claude's standard output, Codex's answer file).
//
// Every failure answers nothing, without a message or a log record: a program that is missing,
// fails, exceeds the call's time limit (its whole process group is then killed), or answers
// something that is not one JSON object. The temporary folder goes on every path, also when the
// caller abandons the run (the child is then killed through its handle).
//
// `on_spawn` is told the child's process id (= its group id) right after the spawn, so that the
// caller can register the group with the agent services and kill it at exit.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/model/instance.hpp"
#include "agent/names/call.hpp"

namespace agent::names {

boost::asio::awaitable<std::optional<boost::json::object>> run(std::optional<std::string> model, Call call,
                                                               model::AgentInstance instance,
                                                               std::function<void(std::uint32_t)> on_spawn);

}  // namespace agent::names
