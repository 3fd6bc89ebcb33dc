#pragma once

// The level of a notice an agent session reports; a system-notice turn item keeps it.

#include <array>
#include <cstdint>
#include <string_view>

#include "model/json/declare.hpp"

namespace agent::model {

enum class NoticeLevel : std::uint8_t { info, warning, error };

}  // namespace agent::model

// Read and written out of line: the tables live in notice_codec.hpp, the reader and
// writer are built once, in notice.cpp.
JSON_CODEC(agent::model::NoticeLevel, enumeration, "NoticeLevel");
