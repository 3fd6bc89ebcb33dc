/*
 * Builds the telemetry codecs, turns enumerators into the front end's spellings, writes the
 * status, and reads one event from a value that is already parsed.
 */
#include "model/telemetry.hpp"

#include "model/json/codec.hpp"
#include "model/telemetry_codec.hpp"

// The readers and writers telemetry.hpp declares.
JSON_CODEC_BUILD(model::TelemetryView);
JSON_CODEC_BUILD(model::TelemetryErrorKind);
JSON_CODEC_BUILD(model::TelemetryErrorSource);
JSON_CODEC_BUILD(model::TelemetryFrame);
JSON_CODEC_BUILD(model::TelemetryActive);
JSON_CODEC_BUILD(model::TelemetryViewOpened);
JSON_CODEC_BUILD(model::TelemetryFrontendError);
JSON_CODEC_BUILD(model::TelemetryEvent);
JSON_CODEC_BUILD(model::TelemetryStatus);

namespace model {

namespace {

template <class E>
std::string_view word_of(E value) {
  // Indexes the word table by the enumerator's numeric value. TelemetryErrorKind::type_error has
  // value 1, so it gives "TypeError". The value must be a declared enumerator, and the returned
  // view points into a static table, so it outlives the call.
  return json::Enum<E>::words[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view name_of(TelemetryView view) { return word_of(view); }
std::string_view name_of(TelemetryErrorKind kind) { return word_of(kind); }
std::string_view name_of(TelemetryErrorSource source) { return word_of(source); }

std::string to_json(const TelemetryStatus& value) { return json::write(value); }
boost::json::value to_json_value(const TelemetryStatus& value) { return json::to_value(value); }

std::expected<TelemetryEvent, json::Error> read_telemetry_event(const boost::json::value& value) {
  return json::read_value<TelemetryEvent>(value);
}

}  // namespace model
