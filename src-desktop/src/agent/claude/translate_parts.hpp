#pragma once

// The branches of the translator, each in its own unit: message blocks, turn results and limits,
// subagent tasks. Only translate.cpp dispatches to them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/claude/state.hpp"

namespace agent::claude::detail {

// What every branch derives once per line.
struct LineContext {
  std::uint64_t now = 0;
  std::string turn_id;  // the running turn's, empty when none
  std::optional<std::string> parent;
};

// Appends one event. Defined once, in state.cpp, for each kind of event the translator makes, so
// that the branches never compile the copy and destroy code of the whole event vocabulary.
template <class E>
void emit(std::vector<Translated>& out, E event);

void stream_event(const boost::json::object& line, ClaudeState& state, const LineContext& ctx,
                  std::vector<Translated>& out);
void assistant(const boost::json::object& line, ClaudeState& state, const LineContext& ctx,
               std::vector<Translated>& out);
void result(const boost::json::object& line, ClaudeState& state, std::vector<Translated>& out);
void rate_limit_event(const boost::json::object& line, ClaudeState& state, std::vector<Translated>& out);
void task_started(const boost::json::object& line, ClaudeState& state, const LineContext& ctx,
                  std::vector<Translated>& out);
void task_changed(const boost::json::object& line, ClaudeState& state, const LineContext& ctx,
                  std::vector<Translated>& out);

// Seconds since 1970 as an RFC 3339 UTC text with milliseconds; none for anything but a positive
// integer in range.
std::optional<std::string> iso_seconds(const boost::json::value* v);

}  // namespace agent::claude::detail
