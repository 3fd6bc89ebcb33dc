#include "agent/model/browser.hpp"

#include "model/json/codec.hpp"

namespace agent::model {

std::string AgentBrowserStatus::body() const { return json::write(*this); }

std::string BrowserCapture::from_residual(std::string_view) { return std::string(failure_code); }

std::string BrowserCapture::body() const { return json::write(*this); }

std::string write(const AgentBrowserSettings& settings) { return json::write(settings); }
std::string write(const BrowserViewFrame& frame) { return json::write(frame); }
std::string write(const BrowserPages& pages) { return json::write(pages); }

std::expected<AgentBrowserSettings, json::Error> read_agent_browser_settings_value(
    const boost::json::value& argument) {
  return json::read_value<AgentBrowserSettings>(argument);
}

std::expected<AgentBrowserSettings, json::Error> read_agent_browser_settings(std::string_view text) {
  return json::read<AgentBrowserSettings>(text);
}

}  // namespace agent::model
