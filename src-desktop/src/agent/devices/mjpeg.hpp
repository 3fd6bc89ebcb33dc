#pragma once

// The reader of a device stream: Motion-JPEG as a multipart body whose parts each start with the
// boundary line "--frame" and carry "content-type: image/jpeg" and one "content-length". Only the
// newest complete picture of what arrived is kept; between calls the decoder holds at most one
// incomplete part (a header of at most 4096 bytes, or a body of at most 1 MiB). Anything
// unexpected (a longer header, a missing or repeated length, a picture that is no JPEG) ends the
// stream: a decoder that failed once stays failed.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/devices/errors.hpp"

namespace agent::devices::mjpeg {

inline constexpr std::size_t max_header_bytes = 4096;
inline constexpr std::size_t max_picture_bytes = 1024 * 1024;

class Decoder {
 public:
  // Takes the received bytes; answers the newest picture completed by them, if any, or
  // stream_invalid.
  std::expected<std::optional<std::string>, DeviceError> push(std::string_view bytes);
  // The same, writing the newest completed picture into `newest` (its storage reused, a picture
  // being up to a megabyte several times a second): true when one completed.
  std::expected<bool, DeviceError> push(std::string_view bytes, std::string& newest);

 private:
  // One step of parsing: true when it made progress; `completed` set when a picture went to `newest`.
  std::expected<bool, DeviceError> step(std::string& newest, bool& completed);

  std::string buffer_;
  std::optional<std::size_t> body_length_;
  bool failed_ = false;
};

}  // namespace agent::devices::mjpeg
