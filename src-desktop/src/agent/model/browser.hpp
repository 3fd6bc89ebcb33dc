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

template <>
struct json::Record<agent::model::AgentBrowserSettings> {
  using T = agent::model::AgentBrowserSettings;
  static constexpr std::string_view name = "AgentBrowserSettings";
  static constexpr auto fields = std::tuple{
      json::field("enabled", &T::enabled),
      json::field("executable", &T::executable, json::omit_absent),
  };
};

template <>
struct json::Enum<agent::model::AgentBrowserPhase> {
  static constexpr std::string_view name = "AgentBrowserPhase";
  static constexpr std::array<std::string_view, 3> words{"unavailable", "ready", "running"};
};

template <>
struct json::Record<agent::model::AgentBrowserStatus> {
  using T = agent::model::AgentBrowserStatus;
  static constexpr std::string_view name = "AgentBrowserStatus";
  static constexpr auto fields = std::tuple{
      json::field("settings", &T::settings),
      json::field("phase", &T::phase),
      json::field("executable", &T::executable, json::omit_absent),
      json::field("tools", &T::tools),
      json::field("toolsInstalled", &T::tools_installed),
      json::field("port", &T::port, json::omit_absent),
      json::field("message", &T::message, json::omit_absent),
  };
};

template <>
struct json::Record<agent::model::BrowserCapture> {
  using T = agent::model::BrowserCapture;
  static constexpr std::string_view name = "BrowserCapture";
  static constexpr auto fields = std::tuple{json::field("path", &T::path), json::field("data", &T::data)};
};

template <>
struct json::Enum<agent::model::BrowserViewPhase> {
  static constexpr std::string_view name = "BrowserViewPhase";
  static constexpr std::array<std::string_view, 3> words{"connecting", "live", "disconnected"};
};

template <>
struct json::Record<agent::model::BrowserViewFrame> {
  using T = agent::model::BrowserViewFrame;
  static constexpr std::string_view name = "BrowserViewFrame";
  static constexpr auto fields = std::tuple{
      json::field("sequence", &T::sequence),
      json::field("phase", &T::phase),
      json::field("data", &T::data, json::omit_absent),
  };
};

template <>
struct json::Record<agent::model::BrowserPage> {
  using T = agent::model::BrowserPage;
  static constexpr std::string_view name = "BrowserPage";
  static constexpr auto fields =
      std::tuple{json::field("id", &T::id), json::field("title", &T::title), json::field("url", &T::url)};
};

template <>
struct json::Record<agent::model::BrowserPages> {
  using T = agent::model::BrowserPages;
  static constexpr std::string_view name = "BrowserPages";
  static constexpr auto fields = std::tuple{json::field("running", &T::running), json::field("pages", &T::pages)};
};
