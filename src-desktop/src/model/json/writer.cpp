#include "model/json/writer.hpp"

#include <cmath>

#include "base/text.hpp"
#include "model/json/reader.hpp"
#include "model/json/utf8.hpp"

namespace json {

void Writer::grow(std::size_t n) {
  auto used = static_cast<std::size_t>(p_ - out_.data());
  std::size_t want = out_.size() * 2;
  if (drain_ != nullptr) {
    // The text so far goes on; the writer goes on in the room the drain gave back, and grows beyond
    // it only for a single value larger than that room.
    if (used > 0) {
      out_.resize(used);
      (*drain_)(out_);
      used = out_.size();
    }
    want = out_.capacity();
  }
  if (want < used + n) want = used + n;
  if (want < 256) want = 256;
  // The bytes beyond `used` are written before the string is cut back to its text.
  out_.resize_and_overwrite(want, [](char*, std::size_t k) { return k; });
  p_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  room(34);
  if (comma_) *p_++ = ',';
  p_ += detail::format_double(v, p_);
  comma_ = true;
}

void Writer::quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  room(s.size() + 2);
  *p_++ = '"';
  const char* run = p;
  for (;;) {
    p = detail::find_attention(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      std::size_t len = 0;
      if (base::utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                reinterpret_cast<const unsigned char*>(end), len)) {
        p += len;
        continue;
      }
      put(run, static_cast<std::size_t>(p - run));
      put("\xef\xbf\xbd", 3);
      p += len;
      run = p;
      continue;
    }
    put(run, static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': put("\\\"", 2); break;
      case '\\': put("\\\\", 2); break;
      case '\n': put("\\n", 2); break;
      case '\r': put("\\r", 2); break;
      case '\t': put("\\t", 2); break;
      case '\b': put("\\b", 2); break;
      case '\f': put("\\f", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        put(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  put(run, static_cast<std::size_t>(end - run));
  put('"');
}

}  // namespace json
