#pragma once

// The request bodies of the links server's routes, read by the strict JSON reader: unknown keys are
// skipped, a key given twice or a missing required key is refused, and a body may also be written
// as an array of its fields in order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/html_render/records.hpp"

namespace agent::links_server {

struct LinkBody {
  std::string url;
  std::optional<std::string> title;
};

struct UnlinkBody {
  std::string url;
};

struct PreviewBody {
  std::string html;
  std::optional<std::int64_t> width;
  std::optional<html_render::Appearance> appearance;
};

struct RenderBody {
  std::string html;
  std::string title;
  std::int64_t height = 0;
};

struct DeviceBody {
  std::optional<std::string> device_id;
  std::optional<bool> shutdown;
};

// The body read as `T`; the reader's message (naming "struct <T>") when it does not fit.
template <class T>
std::expected<T, std::string> read_body(std::string_view text);

}  // namespace agent::links_server
