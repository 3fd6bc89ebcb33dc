/*
 * Maps each browser record and enum to its JSON form. Every Record lists its keys, each paired
 * with the member it fills, in the order they are written. Every Enum gives one word for each
 * enumerator, at that enumerator's position. The name strings repeat the names passed to
 * JSON_CODEC in browser.hpp.
 */
#pragma once

// The JSON tables of browser.hpp's records: their keys in order, presence rules, spellings and
// tags. Only browser.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// browser.hpp declares.

#include "agent/model/browser.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<agent::model::AgentBrowserSettings> {
  using T = agent::model::AgentBrowserSettings;
  static constexpr std::string_view name = "AgentBrowserSettings";
  // Only executable is marked omit_absent, so its key is left out while the optional is empty.
  static constexpr auto fields = std::tuple{
      json::field("enabled", &T::enabled),
      json::field("executable", &T::executable, json::omit_absent),
  };
};

template <>
struct json::Enum<agent::model::AgentBrowserPhase> {
  static constexpr std::string_view name = "AgentBrowserPhase";
  // The words follow the order of AgentBrowserPhase's enumerators, so a change to either list must
  // be made to both.
  static constexpr std::array<std::string_view, 3> words{"unavailable", "ready", "running"};
};

template <>
struct json::Record<agent::model::AgentBrowserStatus> {
  using T = agent::model::AgentBrowserStatus;
  static constexpr std::string_view name = "AgentBrowserStatus";
  // The settings key nests a whole AgentBrowserSettings written by the table above.
  // tools_installed is spelled "toolsInstalled". port and message join executable as the keys
  // dropped while empty.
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
  // data is dropped while empty, so a frame without new image data carries only its sequence and
  // phase.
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
  // pages is an array whose elements use the BrowserPage table above.
  static constexpr auto fields = std::tuple{json::field("running", &T::running), json::field("pages", &T::pages)};
};
