#pragma once

// The level of a notice an agent session reports; a system-notice turn item keeps it.

#include <array>
#include <cstdint>
#include <string_view>

#include "model/json/declare.hpp"

namespace agent::model {

enum class NoticeLevel : std::uint8_t { info, warning, error };

}  // namespace agent::model

template <>
struct json::Enum<agent::model::NoticeLevel> {
  static constexpr std::string_view name = "NoticeLevel";
  static constexpr std::array<std::string_view, 3> words{"info", "warning", "error"};
};
