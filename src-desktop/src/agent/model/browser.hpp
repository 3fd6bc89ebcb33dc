#pragma once

// The agent browser across the command boundary: what the user chooses, how the browser stands,
// captured images, frames of a live view and the open pages.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"

namespace agent::model {

struct AgentBrowserSettings {
  bool enabled = false;                   // agents may use the agent browser
  std::optional<std::string> executable;  // an absolute path; absent: the service picks one
  bool operator==(const AgentBrowserSettings&) const = default;
};

// "running" while the process is alive; otherwise "ready" when a browser program was found.
enum class AgentBrowserPhase : std::uint8_t { unavailable, ready, running };

struct AgentBrowserStatus {
  AgentBrowserSettings settings;
  AgentBrowserPhase phase = AgentBrowserPhase::unavailable;
  std::optional<std::string> executable;  // the program that would be or is used
  std::string tools;                      // the browser tools' name and version and the runtime's version
  bool tools_installed = false;
  std::optional<std::uint16_t> port;      // the remote-debugging port, only while running
  std::optional<std::string> message;     // why the last start failed
  bool operator==(const AgentBrowserStatus&) const = default;

  // The command answer, compact.
  std::string body() const;
};

struct BrowserCapture {
  std::string path;  // the file the image was saved in
  std::string data;  // the image, Base64
  bool operator==(const BrowserCapture&) const = default;

  // A capture that stops at a failure carrying a plain text answers this fixed code instead of
  // the text.
  static constexpr std::string_view failure_code = "browser_capture_failed";
  static std::string from_residual(std::string_view failure);

  std::string body() const;
};

enum class BrowserViewPhase : std::uint8_t { connecting, live, disconnected };

struct BrowserViewFrame {
  std::uint64_t sequence = 0;  // frames received so far
  BrowserViewPhase phase = BrowserViewPhase::connecting;
  std::optional<std::string> data;  // the latest frame, Base64, when the caller has not seen it
  bool operator==(const BrowserViewFrame&) const = default;
};

struct BrowserPage {
  std::string id;  // the browser's target id
  std::string title;
  std::string url;
  bool operator==(const BrowserPage&) const = default;
};

// The answer of the page listing.
struct BrowserPages {
  bool running = false;
  std::vector<BrowserPage> pages;
  bool operator==(const BrowserPages&) const = default;
};

std::string write(const AgentBrowserSettings& settings);
std::string write(const BrowserViewFrame& frame);
std::string write(const BrowserPages& pages);
std::expected<AgentBrowserSettings, json::Error> read_agent_browser_settings_value(const boost::json::value& argument);
std::expected<AgentBrowserSettings, json::Error> read_agent_browser_settings(std::string_view text);

}  // namespace agent::model

// Read and written out of line: the tables live in browser_codec.hpp, the reader and
// writer are built once, in browser.cpp.
JSON_CODEC(agent::model::AgentBrowserSettings, record, "AgentBrowserSettings");
JSON_CODEC(agent::model::AgentBrowserPhase, enumeration, "AgentBrowserPhase");
JSON_CODEC(agent::model::AgentBrowserStatus, record, "AgentBrowserStatus");
JSON_CODEC(agent::model::BrowserCapture, record, "BrowserCapture");
JSON_CODEC(agent::model::BrowserViewPhase, enumeration, "BrowserViewPhase");
JSON_CODEC(agent::model::BrowserViewFrame, record, "BrowserViewFrame");
JSON_CODEC(agent::model::BrowserPage, record, "BrowserPage");
JSON_CODEC(agent::model::BrowserPages, record, "BrowserPages");

