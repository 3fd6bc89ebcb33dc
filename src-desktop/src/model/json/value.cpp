// Generic JSON values (boost::json::value) through our own reader and writer, so that they follow
// the same strict rules and positions as typed values.

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/codec.hpp"
#include "model/json/parse_into.hpp"

namespace json {

namespace detail {

// Looks at the kind of the next value and reads it into out, recursing once for each array element
// and each object member. A false return leaves the reader holding the error, and out may then be
// partly filled.
bool read_any(Reader& r, boost::json::value& out) {
  switch (r.peek()) {
    case Kind::null:
      out = nullptr;
      return r.null();
    case Kind::boolean: {
      bool b = false;
      if (!r.boolean(b)) return false;
      out = b;
      return true;
    }
    case Kind::integer:
    case Kind::floating: {
      Number n;
      if (!r.number(n, "any value")) return false;
      switch (n.form) {
        case Number::Form::unsigned_integer:
          // Unsigned integers that fit int64 are stored as int64, so 42 becomes kind int64. Only
          // values from 9223372036854775808 up stay uint64, and negative integers are always
          // int64.
          if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(n.u);
          } else {
            out = n.u;
          }
          break;
        case Number::Form::negative_integer: out = n.i; break;
        case Number::Form::floating: out = n.d; break;
      }
      return true;
    }
    case Kind::string: {
      std::string_view s;
      if (!r.string_view(s)) return false;
      out.emplace_string().assign(s);
      return true;
    }
    case Kind::array: {
      if (!r.begin_array({})) return false;
      auto& arr = out.emplace_array();
      bool first = true;
      bool end = false;
      for (;;) {
        // The loop stops once element sets end, which happens at the closing bracket.
        if (!r.element(first, end)) return false;
        if (end) return true;
        // The element is made in the array first and then filled, so it takes the array's storage
        // rather than a separate allocation.
        if (!read_any(r, arr.emplace_back(nullptr))) return false;
      }
    }
    case Kind::object: {
      if (!r.begin_object({})) return false;
      auto& obj = out.emplace_object();
      bool first = true;
      bool end = false;
      std::string_view key;
      for (;;) {
        if (!r.member(first, key, end)) return false;
        if (end) return true;
        // operator[] inserts a null member or returns the one already there. If the reader lets a
        // key repeat, the later value replaces the earlier one, and the slot is reset to null
        // before it is read.
        boost::json::value& slot = obj[key];
        slot = nullptr;
        if (!read_any(r, slot)) return false;
      }
    }
    case Kind::invalid: break;
  }
  return r.skip();  // reports the syntax error
}

// Unsorted output keeps the object's own member order and passes that choice down. Sorted output
// orders pointers to the members by key and sorts nested objects too, so equal values give equal
// text.
void write_object(Writer& w, const boost::json::object& o, bool sorted) {
  w.begin_object();
  if (!sorted) {
    for (const auto& kv : o) {
      w.key(kv.key());
      write_any(w, kv.value(), false);
    }
  } else {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    // Keys compare byte by byte, so "b", "a", "B" come out as "B", "a", "b".
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* kv : members) {
      w.key(kv->key());
      write_any(w, kv->value(), true);
    }
  }
  w.end_object();
}

// Each kind becomes one Writer call, and the Writer places the commas. A double that is not finite
// comes out as null.
void write_any(Writer& w, const boost::json::value& v, bool sorted) {
  switch (v.kind()) {
    case boost::json::kind::null: w.null(); break;
    case boost::json::kind::bool_: w.boolean(v.get_bool()); break;
    case boost::json::kind::int64: w.i64(v.get_int64()); break;
    case boost::json::kind::uint64: w.u64(v.get_uint64()); break;
    case boost::json::kind::double_: w.f64(v.get_double()); break;
    case boost::json::kind::string: w.string(v.get_string()); break;
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& e : v.get_array()) write_any(w, e, sorted);
      w.end_array();
      break;
    case boost::json::kind::object: write_object(w, v.get_object(), sorted); break;
  }
}

}  // namespace detail

std::expected<boost::json::value, Error> parse(std::string_view text) {
  return parse(text, boost::json::storage_ptr());
}

std::expected<boost::json::value, Error> parse(std::string_view text, boost::json::storage_ptr storage) {
  Reader r(text);
  // Every array, object and string below takes the storage of the value it is made in.
  boost::json::value v(std::move(storage));
  // The value is returned only when read_any and finish both succeed; otherwise the result is the
  // reader's error.
  if (detail::read_any(r, v) && r.finish()) return v;
  return std::unexpected(r.error());
}

std::string write_sorted(const boost::json::value& value) {
  std::string out;
  {
    Writer w(out);  // settles the string's length when it goes
    detail::write_any(w, value, true);
  }
  return out;
}

}  // namespace json
