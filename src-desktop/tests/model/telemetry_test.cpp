/*
 * Checks read_telemetry_event, which turns a parsed object into a TelemetryEvent variant chosen by
 * its kind key, along with the TelemetryStatus writer and the name_of spellings. The reader is
 * strict: unknown kinds, enum words in the wrong case, unknown keys, and frame numbers that are
 * negative, fractional, strings or too large each reject the whole event. Refusals are checked
 * only by a substring of the message, so wording around that piece is free to change.
 */
#include "model/telemetry.hpp"

#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace model_telemetry_test {

namespace {

// Parses and then reads; boost::json::parse throws on malformed text, so every case must be valid
// JSON even when the event itself is refused.
std::expected<model::TelemetryEvent, json::Error> read(std::string_view text) {
  return model::read_telemetry_event(boost::json::parse(text));
}

TEST(TelemetryEventReader, ReadsEachKindWithTheTagAnywhere) {
  const auto active = read(R"({"kind":"active"})");
  ASSERT_TRUE(active.has_value()) << active.error().message;
  EXPECT_TRUE(std::holds_alternative<model::TelemetryActive>(*active));

  // The kind tag comes after view here, so the tag does not have to be the first key.
  const auto view = read(R"({"view":"graph","kind":"viewOpened"})");
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_EQ(*view, model::TelemetryEvent(model::TelemetryViewOpened{model::TelemetryView::graph}));

  const auto error =
      read(R"({"kind":"frontendError","error":"TypeError","source":"react","frames":[{"filename":"/a.js","lineno":4294967295,"colno":0}]})");
  ASSERT_TRUE(error.has_value()) << error.error().message;
  EXPECT_EQ(*error, model::TelemetryEvent(model::TelemetryFrontendError{
                        model::TelemetryErrorKind::type_error,
                        model::TelemetryErrorSource::react,
                        {{"/a.js", 4294967295u, 0}}}));

  // An empty frames array is accepted, whereas leaving frames out is refused.
  const auto no_frames = read(R"({"kind":"frontendError","error":"UnknownError","source":"window","frames":[]})");
  ASSERT_TRUE(no_frames.has_value()) << no_frames.error().message;
  EXPECT_TRUE(std::get<model::TelemetryFrontendError>(*no_frames).frames.empty());
}

TEST(TelemetryEventReader, RefusesTheWholeReportOnAnyFault) {
  struct Case {
    const char* name;
    const char* text;
    const char* says;  // a piece of the error text
  };
  // Cases with an empty "says" only check that the event is refused, since finding the empty
  // string always succeeds.
  const Case cases[] = {
      {"not an object", R"("active")", "internally tagged enum TelemetryEvent"},
      {"no kind", R"({"view":"graph"})", "kind"},
      {"unknown kind", R"({"kind":"closed"})", "viewOpened"},
      {"kind not a string", R"({"kind":1})", ""},
      {"active with a key", R"({"kind":"active","view":"graph"})", "no fields"},
      {"view in other case", R"({"kind":"viewOpened","view":"Graph"})", "graph"},
      {"unknown key beside view", R"({"kind":"viewOpened","view":"graph","x":1})", "view"},
      {"error in other case", R"({"kind":"frontendError","error":"typeerror","source":"window","frames":[]})", "TypeError"},
      {"unknown error", R"({"kind":"frontendError","error":"DOMException","source":"window","frames":[]})", ""},
      {"unknown source", R"({"kind":"frontendError","error":"Error","source":"worker","frames":[]})", "rejection"},
      {"no frames", R"({"kind":"frontendError","error":"Error","source":"window"})", "frames"},
      {"negative line", R"({"kind":"frontendError","error":"Error","source":"window","frames":[{"filename":"a","lineno":-1,"colno":1}]})", ""},
      {"fractional line", R"({"kind":"frontendError","error":"Error","source":"window","frames":[{"filename":"a","lineno":3.5,"colno":1}]})", ""},
      {"line as string", R"({"kind":"frontendError","error":"Error","source":"window","frames":[{"filename":"a","lineno":"3","colno":1}]})", ""},
      {"line too large", R"({"kind":"frontendError","error":"Error","source":"window","frames":[{"filename":"a","lineno":4294967296,"colno":1}]})", ""},
      {"no column", R"({"kind":"frontendError","error":"Error","source":"window","frames":[{"filename":"a","lineno":1}]})", "colno"},
      {"frame with extra key", R"({"kind":"frontendError","error":"Error","source":"window","frames":[{"filename":"a","lineno":1,"colno":1,"x":0}]})", "filename"},
  };
  for (const auto& c : cases) {
    const auto read_back = read(c.text);
    ASSERT_FALSE(read_back.has_value()) << c.name;
    EXPECT_NE(read_back.error().message.find(c.says), std::string::npos) << c.name << ": " << read_back.error().message;
  }
}

TEST(TelemetryStatusJson, CarriesAllFourKeysInOrder) {
  EXPECT_EQ(model::to_json(model::TelemetryStatus{}),
            R"({"revision":0,"available":false,"enabled":false,"settingsError":false})");
  // The largest 64-bit revision is written in full, with no conversion through a double.
  EXPECT_EQ(model::to_json(model::TelemetryStatus{18446744073709551615u, true, true, true}),
            R"({"revision":18446744073709551615,"available":true,"enabled":true,"settingsError":true})");
}

// Error kinds use JavaScript constructor spellings such as "URIError", while views and sources are
// lower-case words.
TEST(TelemetryNames, AreTheFrontEndsSpellings) {
  EXPECT_EQ(model::name_of(model::TelemetryView::browser), "browser");
  EXPECT_EQ(model::name_of(model::TelemetryErrorKind::uri_error), "URIError");
  EXPECT_EQ(model::name_of(model::TelemetryErrorSource::rejection), "rejection");
}

}  // namespace

}  // namespace model_telemetry_test
