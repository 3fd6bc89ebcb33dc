/*
 * Maps every embedded script's key to the debug identifier found in its decompressed text,
 * decompressing each file once while the table is built. The embedded front end's table is built
 * on first lookup in a function-local static and reused afterwards.
 */
#include "lib/context/chunks.hpp"

#include "lib/context/brotli.hpp"

namespace context {

namespace {

// The text after the last "//# debugId=" up to the end of its line.
std::string debug_id(std::string_view script) {
  constexpr std::string_view mark = "//# debugId=";
  const auto at = script.rfind(mark);
  if (at == std::string_view::npos) return {};
  auto rest = script.substr(at + mark.size());
  // Example: a final line "//# debugId=ab12 " followed by a newline yields "ab12" once the
  // trailing space is trimmed.
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return std::string(rest);
}

}  // namespace

ChunkTable chunk_table(const EmbeddedFrontend& frontend) {
  ChunkTable table;
  for (const auto& file : frontend.files) {
    if (!file.key.ends_with(".js")) continue;
    const auto bytes = brotli_decompress({file.data, file.size});
    const std::string_view text =
        bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string_view();
    table.emplace(std::string(file.key), debug_id(text));
  }
  return table;
}

std::optional<std::string> embedded_chunk(std::string_view path) {
  static const ChunkTable table = chunk_table(embedded_frontend());
  const auto found = table.find(path);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace context
