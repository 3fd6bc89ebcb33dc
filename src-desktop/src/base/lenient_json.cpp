#include "base/lenient_json.hpp"

#include <limits>
#include <system_error>

namespace base::lenient {

namespace {

const boost::json::value null_value;

}  // namespace

const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  return v != nullptr ? member(*v, key) : nullptr;
}

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

const boost::json::value* member(const boost::json::object& o, std::string_view key) { return o.if_contains(key); }

const boost::json::value& at(const boost::json::value& v, std::string_view key) {
  const auto* found = member(v, key);
  return found != nullptr ? *found : null_value;
}

const boost::json::value* find(const boost::json::value& v, std::string_view pointer) {
  std::error_code ignored;
  return v.find_pointer(pointer, ignored);
}

const boost::json::string* as_text(const boost::json::value* v) { return v != nullptr ? v->if_string() : nullptr; }
const boost::json::array* as_array(const boost::json::value* v) { return v != nullptr ? v->if_array() : nullptr; }
const boost::json::object* as_object(const boost::json::value* v) { return v != nullptr ? v->if_object() : nullptr; }

std::optional<std::string> text(const boost::json::value* v) {
  const auto* s = as_text(v);
  if (s == nullptr) return std::nullopt;
  return std::string(*s);
}

std::optional<std::string> text(const boost::json::value& v) { return text(&v); }

std::string text_or_empty(const boost::json::value* v) { return text(v).value_or(std::string()); }
std::string text_or_empty(const boost::json::value& v) { return text_or_empty(&v); }

std::string text_or(const boost::json::value* v, std::string_view fallback) {
  return text(v).value_or(std::string(fallback));
}

std::optional<std::string> non_empty_text(const boost::json::value* v) {
  const auto* s = as_text(v);
  if (s == nullptr || s->empty()) return std::nullopt;
  return std::string(*s);
}

bool is_text(const boost::json::value* v, std::string_view expected) {
  const auto* s = as_text(v);
  return s != nullptr && *s == expected;
}

std::optional<std::uint64_t> count(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<std::uint64_t> count(const boost::json::value& v) { return count(&v); }

std::uint32_t clamp32(std::uint64_t n) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n > most ? most : n);
}

std::optional<std::uint32_t> clamped_count(const boost::json::value* v) {
  const auto n = count(v);
  if (!n) return std::nullopt;
  return clamp32(*n);
}

bool is_integer(const boost::json::value* v, std::int64_t n) {
  if (v == nullptr) return false;
  if (v->is_int64()) return v->get_int64() == n;
  if (v->is_uint64()) return n >= 0 && v->get_uint64() == static_cast<std::uint64_t>(n);
  return false;
}

std::optional<bool> boolean(const boost::json::value* v) {
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

bool is_true(const boost::json::value* v) { return boolean(v) == true; }

boost::json::value copy_or_null(const boost::json::value* v) { return v != nullptr ? *v : boost::json::value(); }

}  // namespace base::lenient
