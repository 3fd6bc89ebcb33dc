#include "agent/adapter/shown_text.hpp"

#include "model/json/codec.hpp"

namespace agent::adapter {

std::string compact(const boost::json::value& v) { return ::json::write_sorted(v); }

std::string bounded(std::string text) {
  if (text.size() <= shown_text_limit) return text;
  std::size_t cut = shown_text_limit;
  // Step back over continuation bytes so that the cut falls before a character, not inside one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\n\u2026";
  return text;
}

}  // namespace agent::adapter
