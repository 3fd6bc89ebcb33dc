/*
 * Makes compact copies of a tool call's arguments and result. The top-level HTML string becomes
 * its size, and image objects lose their data at any depth of arrays and objects.
 */
#include "agent/html_render/compaction.hpp"

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace agent::html_render {

boost::json::value compact_arguments(const boost::json::value& arguments) {
  boost::json::value copy = arguments;
  if (auto* object = copy.if_object()) {
    if (auto* html = object->if_contains("html"); html != nullptr && html->is_string()) {
      // Counts bytes, not characters, so a page of 2048 bytes becomes "2048 bytes".
      const std::string size = std::to_string(html->get_string().size()) + " bytes";
      html->emplace_string() = size;
    }
  }
  return copy;
}

boost::json::value compact_result(const boost::json::value& result) {
  boost::json::value copy = result;
  strip_image_data(copy);
  return copy;
}

void strip_image_data(boost::json::value& value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) strip_image_data(element);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  if (const auto* type = object->if_contains("type"); type != nullptr && type->is_string() && type->get_string() == "image") {
    object->erase("data");
  }
  // Recurses into every member, including an image's remaining members.
  for (auto& member : *object) strip_image_data(member.value());
}

}  // namespace agent::html_render
