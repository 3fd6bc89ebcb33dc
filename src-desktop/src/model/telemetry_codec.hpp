/*
 * Tables mapping the telemetry types to JSON. The incoming records set deny_unknown, which
 * produces the strict reading telemetry.hpp describes; the status is only written and does not set
 * it. Each word list follows its enumerators' declaration order, which telemetry.cpp relies on
 * when it indexes a list by value.
 */
#pragma once

// The JSON tables of telemetry.hpp's records. Only telemetry.cpp and the tests that look at the
// tables include this.

#include "model/json/declare.hpp"
#include "model/telemetry.hpp"

template <>
struct json::Enum<model::TelemetryView> {
  static constexpr std::string_view name = "TelemetryView";
  static constexpr std::array<std::string_view, 5> words{"graph", "merge", "agents", "editor", "browser"};
};

template <>
struct json::Enum<model::TelemetryErrorKind> {
  static constexpr std::string_view name = "TelemetryErrorKind";
  // Spelled in the front end's form, such as "TypeError" for type_error, unlike the lower-case
  // words of the other lists.
  static constexpr std::array<std::string_view, 9> words{"Error",     "TypeError",      "RangeError",
                                                         "ReferenceError", "SyntaxError", "URIError",
                                                         "EvalError", "AggregateError", "UnknownError"};
};

template <>
struct json::Enum<model::TelemetryErrorSource> {
  static constexpr std::string_view name = "TelemetryErrorSource";
  static constexpr std::array<std::string_view, 3> words{"window", "rejection", "react"};
};

template <>
struct json::Record<model::TelemetryFrame> {
  using T = model::TelemetryFrame;
  static constexpr std::string_view name = "TelemetryFrame";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      json::field("filename", &T::filename),
      json::field("lineno", &T::lineno),
      json::field("colno", &T::colno),
  };
};

template <>
struct json::Record<model::TelemetryActive> {
  static constexpr std::string_view name = "Active";
  static constexpr bool deny_unknown = true;
  // No fields: an active event carries nothing but its "kind" tag.
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<model::TelemetryViewOpened> {
  using T = model::TelemetryViewOpened;
  static constexpr std::string_view name = "ViewOpened";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::field("view", &T::view)};
};

template <>
struct json::Record<model::TelemetryFrontendError> {
  using T = model::TelemetryFrontendError;
  static constexpr std::string_view name = "FrontendError";
  static constexpr bool deny_unknown = true;
  // Every field is unflagged, so a report needs all three keys, and an empty "frames" array still
  // has to be given.
  static constexpr auto fields = std::tuple{
      json::field("error", &T::error),
      json::field("source", &T::source),
      json::field("frames", &T::frames),
  };
};

template <>
struct json::Union<model::TelemetryEvent> {
  static constexpr std::string_view name = "TelemetryEvent";
  static constexpr std::string_view tag = "kind";
  // The tag key and its words, listed in the same order as TelemetryEvent's alternatives: active,
  // view opened, frontend error.
  static constexpr std::array<std::string_view, 3> words{"active", "viewOpened", "frontendError"};
};

template <>
struct json::Record<model::TelemetryStatus> {
  using T = model::TelemetryStatus;
  static constexpr std::string_view name = "TelemetryStatus";
  // Written only, so it sets no deny_unknown. settings_error goes out as "settingsError".
  static constexpr auto fields = std::tuple{
      json::field("revision", &T::revision),
      json::field("available", &T::available),
      json::field("enabled", &T::enabled),
      json::field("settingsError", &T::settings_error),
  };
};
