#pragma once

// The JSON tables of models.hpp's records: their keys in order, presence rules, spellings and tags.
// Only models.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs models.hpp
// declares.

#include "agent/model/models.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<agent::model::ModelOptionValue> {
  using T = agent::model::ModelOptionValue;
  static constexpr std::string_view name = "ModelOptionValue";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("label", &T::label),
      json::field("isDefault", &T::is_default, json::omit_false),
  };
};

template <>
struct json::Record<agent::model::ModelOption> {
  using T = agent::model::ModelOption;
  static constexpr std::string_view name = "ModelOption";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("label", &T::label),
      json::field("values", &T::values),
  };
};

template <>
struct json::Record<agent::model::ModelDescriptor> {
  using T = agent::model::ModelDescriptor;
  static constexpr std::string_view name = "ModelDescriptor";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("name", &T::name),
      json::field("isDefault", &T::is_default, json::omit_false),
      json::field("isLegacy", &T::is_legacy, json::omit_false),
      json::field("options", &T::options, json::omit_empty),
  };
};

template <>
struct json::Record<agent::model::ModelSelection> {
  using T = agent::model::ModelSelection;
  static constexpr std::string_view name = "ModelSelection";
  static constexpr auto fields = std::tuple{
      json::field("model", &T::model),
      json::field("options", &T::options, json::omit_empty),
  };
};

template <>
struct json::Enum<agent::model::RuntimeMode> {
  static constexpr std::string_view name = "RuntimeMode";
  static constexpr std::array<std::string_view, 4> words{"approval_required", "auto_accept_edits", "auto",
                                                         "full_access"};
};
