/*
 * Decompresses one Brotli stream into a growing buffer with the library's streaming decoder, which
 * the unique_ptr destroys on every return path.
 */
#include "lib/context/brotli.hpp"

#include <brotli/decode.h>

#include <memory>

namespace context {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  // Starts at the compressed size, or one byte when the input is empty so data() points at real
  // storage; 100 input bytes give 100, then 200, then 400 as the decoder asks for room.
  std::vector<std::uint8_t> out(compressed.empty() ? 1 : compressed.size());
  std::size_t produced = 0;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  for (;;) {
    // The pointers are recomputed on each pass because resizing may move the buffer.
    std::uint8_t* next_out = out.data() + produced;
    std::size_t available_out = out.size() - produced;
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: the stream ends early
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace context
