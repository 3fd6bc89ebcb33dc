#pragma once

// The JSON tables of project.hpp's records: their keys in order, presence rules, spellings and
// tags. Only project.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// project.hpp declares.

#include "model/project.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<model::RecentRepository> {
  using T = model::RecentRepository;
  static constexpr std::string_view name = "RecentRepository";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("name", &T::name),
      json::field("openedAt", &T::opened_at),
      json::field("pinned", &T::pinned, json::defaulted),
  };
};

template <>
struct json::Record<model::LocalProjectRemote> {
  using T = model::LocalProjectRemote;
  static constexpr std::string_view name = "LocalProjectRemote";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("remote", &T::remote),
  };
};

template <>
struct json::Enum<model::WorktreeLocationMode> {
  static constexpr std::string_view name = "WorktreeLocationMode";
  static constexpr std::array<std::string_view, 4> words{"managed", "beside", "inside", "custom"};
};

template <>
struct json::Record<model::WorktreeLocation> {
  using T = model::WorktreeLocation;
  static constexpr std::string_view name = "WorktreeLocation";
  static constexpr auto fields = std::tuple{
      json::field("mode", &T::mode),
      json::field("customPath", &T::custom_path, json::nullable),
      json::field("managedRoot", &T::managed_root),
  };
};

template <>
struct json::Record<model::CloneInput> {
  using T = model::CloneInput;
  static constexpr std::string_view name = "CloneInput";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("url", &T::url),
      json::field("parent", &T::parent),
      json::field("name", &T::name),
  };
};

template <>
struct json::Enum<model::CloneStage> {
  static constexpr std::string_view name = "CloneStage";
  static constexpr std::array<std::string_view, 4> words{"connecting", "receiving", "resolving", "checkout"};
};

template <>
struct json::Record<model::CloneProgress> {
  using T = model::CloneProgress;
  static constexpr std::string_view name = "CloneProgress";
  static constexpr auto fields = std::tuple{
      json::field("stage", &T::stage),
      json::field("percent", &T::percent, json::nullable),
  };
};
