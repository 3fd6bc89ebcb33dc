/*
 * Builds, in this one unit, the JSON readers and writers of the browser records from the tables in
 * browser_codec.hpp, and defines the functions browser.hpp declares. Each of those functions hands
 * its record to the generic json read or write and adds no rule of its own.
 */
#include "agent/model/browser.hpp"

#include "agent/model/browser_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers browser.hpp declares.
JSON_CODEC_BUILD(agent::model::AgentBrowserSettings);
JSON_CODEC_BUILD(agent::model::AgentBrowserPhase);
JSON_CODEC_BUILD(agent::model::AgentBrowserStatus);
JSON_CODEC_BUILD(agent::model::BrowserCapture);
JSON_CODEC_BUILD(agent::model::BrowserViewPhase);
JSON_CODEC_BUILD(agent::model::BrowserViewFrame);
JSON_CODEC_BUILD(agent::model::BrowserPage);
JSON_CODEC_BUILD(agent::model::BrowserPages);

namespace agent::model {

std::string AgentBrowserStatus::body() const { return json::write(*this); }

// The failure text is ignored: whatever it says, the answer is always the fixed failure_code.
std::string BrowserCapture::from_residual(std::string_view) { return std::string(failure_code); }

std::string BrowserCapture::body() const { return json::write(*this); }

std::string write(const AgentBrowserSettings& settings) { return json::write(settings); }
std::string write(const BrowserViewFrame& frame) { return json::write(frame); }
std::string write(const BrowserPages& pages) { return json::write(pages); }

// Reads an already parsed value, where the function below reads the same record from text.
std::expected<AgentBrowserSettings, json::Error> read_agent_browser_settings_value(
    const boost::json::value& argument) {
  return json::read_value<AgentBrowserSettings>(argument);
}

std::expected<AgentBrowserSettings, json::Error> read_agent_browser_settings(std::string_view text) {
  return json::read<AgentBrowserSettings>(text);
}

}  // namespace agent::model
