#include "model/json/pretty.hpp"

#include <cstddef>

#include <boost/json/value.hpp>

#include "model/json/writer.hpp"

namespace json {

namespace {

void indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// A scalar through the compact writer, which owns the escaping and number rules.
void scalar(std::string& out, const boost::json::value& v) {
  Writer w(out);
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      break;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.i64(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.u64(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.f64(v.get_double());
      break;
    case boost::json::kind::string:
      w.string(v.get_string());
      break;
    case boost::json::kind::array:
    case boost::json::kind::object:
      break;
  }
}

void key(std::string& out, const boost::json::string_view name) {
  Writer w(out);
  w.string(name);
}

void value(std::string& out, const boost::json::value& v, std::size_t depth) {
  if (const auto* array = v.if_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : *array) {
      if (!first) out += ',';
      first = false;
      indent(out, depth + 1);
      value(out, element, depth + 1);
    }
    indent(out, depth);
    out += ']';
  } else if (const auto* object = v.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ',';
      first = false;
      indent(out, depth + 1);
      key(out, member.key());
      out += ": ";
      value(out, member.value(), depth + 1);
    }
    indent(out, depth);
    out += '}';
  } else {
    scalar(out, v);
  }
}

}  // namespace

std::string write_pretty(const boost::json::value& v) {
  std::string out;
  value(out, v, 0);
  return out;
}

}  // namespace json
