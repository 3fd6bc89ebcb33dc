#pragma once

// What the front end reports to telemetry and what it is told back. A report is read strictly:
// every record refuses keys it does not know and values outside its lists, so a malformed report
// fails as a whole and nothing of it is recorded. The status is only ever written.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace model {

enum class TelemetryView : std::uint8_t { graph, merge, agents, editor, browser };

enum class TelemetryErrorKind : std::uint8_t {
  error,
  type_error,
  range_error,
  reference_error,
  syntax_error,
  uri_error,
  eval_error,
  aggregate_error,
  unknown_error,
};

enum class TelemetryErrorSource : std::uint8_t { window, rejection, react };

struct TelemetryFrame {
  std::string filename;
  std::uint32_t lineno = 0;
  std::uint32_t colno = 0;

  bool operator==(const TelemetryFrame&) const = default;
};

struct TelemetryActive {
  bool operator==(const TelemetryActive&) const = default;
};

struct TelemetryViewOpened {
  TelemetryView view = TelemetryView::graph;

  bool operator==(const TelemetryViewOpened&) const = default;
};

struct TelemetryFrontendError {
  TelemetryErrorKind error = TelemetryErrorKind::error;
  TelemetryErrorSource source = TelemetryErrorSource::window;
  std::vector<TelemetryFrame> frames;

  bool operator==(const TelemetryFrontendError&) const = default;
};

// Tagged by "kind": "active", "viewOpened", "frontendError".
struct TelemetryEvent : std::variant<TelemetryActive, TelemetryViewOpened, TelemetryFrontendError> {
  using variant::variant;
};

struct TelemetryStatus {
  std::uint64_t revision = 0;
  bool available = false;
  bool enabled = false;
  bool settings_error = false;

  bool operator==(const TelemetryStatus&) const = default;
};

// The spellings the front end uses, which outgoing events repeat.
std::string_view name_of(TelemetryView view);
std::string_view name_of(TelemetryErrorKind kind);
std::string_view name_of(TelemetryErrorSource source);

std::string to_json(const TelemetryStatus& value);
boost::json::value to_json_value(const TelemetryStatus& value);

std::expected<TelemetryEvent, json::Error> read_telemetry_event(const boost::json::value& value);

}  // namespace model

// Read and written out of line: the tables live in telemetry_codec.hpp, the reader and writer are
// built once, in telemetry.cpp.
JSON_CODEC(model::TelemetryView, enumeration, "TelemetryView");
JSON_CODEC(model::TelemetryErrorKind, enumeration, "TelemetryErrorKind");
JSON_CODEC(model::TelemetryErrorSource, enumeration, "TelemetryErrorSource");
JSON_CODEC(model::TelemetryFrame, record, "TelemetryFrame");
JSON_CODEC(model::TelemetryActive, unit_record, "Active");
JSON_CODEC(model::TelemetryViewOpened, record, "ViewOpened");
JSON_CODEC(model::TelemetryFrontendError, record, "FrontendError");
JSON_CODEC(model::TelemetryEvent, internal_union, "TelemetryEvent");
JSON_CODEC(model::TelemetryStatus, record, "TelemetryStatus");
