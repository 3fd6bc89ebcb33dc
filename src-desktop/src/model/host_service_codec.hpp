/*
 * Declares the JSON shape of every host-service type as compile-time tables. Enumerations get word
 * lists indexed by enumerator value. Records get ordered tuples of key, member pointer and
 * optional rule. codec.hpp reads these specialisations to write the keys in tuple order and to
 * build the slot tables its reader uses.
 */
#pragma once

// The JSON tables of host_service.hpp's records. Only host_service.cpp, which builds their readers
// and writers, and the tests that look at the tables include this.

#include "model/host_service.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<model::UpdateChannel> {
  static constexpr std::string_view name = "UpdateChannel";
  // The position of a word is the enumerator's value: stable is 0 and is written "stable".
  // Reordering either list changes which word is written and read.
  static constexpr std::array<std::string_view, 2> words{"stable", "nightly"};
};

template <>
struct json::Enum<model::UpdatePhase> {
  static constexpr std::string_view name = "UpdatePhase";
  static constexpr std::array<std::string_view, 7> words{"idle",        "checking", "current",   "available",
                                                         "downloading", "ready",    "installing"};
};

template <>
struct json::Enum<model::UpdateError> {
  static constexpr std::string_view name = "UpdateError";
  // update_error_code reads this same table, so "settings" comes out for index 3 and "install" for
  // index 6.
  static constexpr std::array<std::string_view, 7> words{"disabled", "busy",     "missing", "settings",
                                                         "check",    "download", "install"};
};

template <>
struct json::Record<model::UpdateInfo> {
  using T = model::UpdateInfo;
  static constexpr std::string_view name = "UpdateInfo";
  // The keys, not the member names, appear in the text. The tuple order is the order the keys are
  // written in.
  static constexpr auto fields = std::tuple{
      json::field("version", &T::version),
      json::field("body", &T::body, json::nullable),
  };
};

template <>
struct json::Record<model::UpdateStatus> {
  using T = model::UpdateStatus;
  static constexpr std::string_view name = "UpdateStatus";
  // update, totalBytes and error are marked nullable: the optional codec writes an absent value as
  // null and resets the member when it reads null. Every other field uses the default rule.
  static constexpr auto fields = std::tuple{
      json::field("revision", &T::revision),
      json::field("enabled", &T::enabled),
      json::field("channel", &T::channel),
      json::field("installAtLaunch", &T::install_at_launch),
      json::field("currentVersion", &T::current_version),
      json::field("phase", &T::phase),
      json::field("update", &T::update, json::nullable),
      json::field("downloadedBytes", &T::downloaded_bytes),
      json::field("totalBytes", &T::total_bytes, json::nullable),
      json::field("error", &T::error, json::nullable),
  };
};

template <>
struct json::Record<model::RemoteConfig> {
  using T = model::RemoteConfig;
  static constexpr std::string_view name = "RemoteConfig";
  // The one record here that refuses keys it does not know: a configuration the server cannot
  // honour (a "tls" key) must not start it as if it could.
  static constexpr bool deny_unknown = true;
  // port is a std::uint16_t, so the integer codec refuses any number above 65535 with a "u16"
  // error.
  static constexpr auto fields = std::tuple{
      json::field("host", &T::host),
      json::field("port", &T::port),
      json::field("origins", &T::origins),
  };
};

template <>
struct json::Record<model::RemoteStatus> {
  using T = model::RemoteStatus;
  static constexpr std::string_view name = "RemoteStatus";
  static constexpr auto fields = std::tuple{
      json::field("running", &T::running),
      json::field("config", &T::config, json::nullable),
  };
};

template <>
struct json::Record<model::RemoteStarted> {
  using T = model::RemoteStarted;
  static constexpr std::string_view name = "RemoteStarted";
  // status is a whole RemoteStatus object nested under its key, not spread into this object.
  static constexpr auto fields = std::tuple{
      json::field("status", &T::status),
      json::field("token", &T::token),
  };
};

template <>
struct json::Record<model::HostPower> {
  using T = model::HostPower;
  static constexpr std::string_view name = "HostPower";
  // A nullable std::optional<bool> gives three written states: true, false and null.
  static constexpr auto fields = std::tuple{
      json::field("onBattery", &T::on_battery, json::nullable),
  };
};
