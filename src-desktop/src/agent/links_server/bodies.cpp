/*
 * Describes each links-server body to the JSON codec as a Record. A Record has a record name and a
 * tuple of fields that map JSON keys to members, with the nullable or omit_absent option on the
 * optional ones. read_body is defined in this file and instantiated explicitly for the five body
 * types, so code elsewhere links against these instances.
 */
#include "agent/links_server/bodies.hpp"

#include "model/json/codec.hpp"

template <>
struct json::Record<agent::links_server::LinkBody> {
  using T = agent::links_server::LinkBody;
  static constexpr std::string_view name = "LinkBody";
  // url is required. title carries the nullable option to match its optional member.
  static constexpr auto fields = std::tuple{json::field("url", &T::url), json::field("title", &T::title, json::nullable)};
};

template <>
struct json::Record<agent::links_server::UnlinkBody> {
  using T = agent::links_server::UnlinkBody;
  static constexpr std::string_view name = "UnlinkBody";
  static constexpr auto fields = std::tuple{json::field("url", &T::url)};
};

template <>
struct json::Record<agent::links_server::PreviewBody> {
  using T = agent::links_server::PreviewBody;
  static constexpr std::string_view name = "PreviewBody";
  static constexpr auto fields = std::tuple{json::field("html", &T::html), json::field("width", &T::width, json::nullable),
                                            json::field("appearance", &T::appearance, json::nullable)};
};

template <>
struct json::Record<agent::links_server::RenderBody> {
  using T = agent::links_server::RenderBody;
  static constexpr std::string_view name = "RenderBody";
  // All three render fields are plain required fields, unlike the preview's optional width and
  // appearance.
  static constexpr auto fields = std::tuple{json::field("html", &T::html), json::field("title", &T::title),
                                            json::field("height", &T::height)};
};

template <>
struct json::Record<agent::links_server::DeviceBody> {
  using T = agent::links_server::DeviceBody;
  static constexpr std::string_view name = "DeviceBody";
  // Left out at the end of the array form too: "[]" and "[id]" are whole bodies.
  static constexpr auto fields = std::tuple{json::field("deviceId", &T::device_id, json::omit_absent),
                                            json::field("shutdown", &T::shutdown, json::omit_absent)};
};

namespace agent::links_server {

template <class T>
std::expected<T, std::string> read_body(std::string_view text) {
  auto read = json::read<T>(text);
  // Only the message is taken from the codec's error; the rest of the error does not reach the
  // caller.
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// The header declares read_body only as a template, and it is defined only here. Any T not listed
// in these instantiations therefore fails at link time.
template std::expected<LinkBody, std::string> read_body<LinkBody>(std::string_view);
template std::expected<UnlinkBody, std::string> read_body<UnlinkBody>(std::string_view);
template std::expected<PreviewBody, std::string> read_body<PreviewBody>(std::string_view);
template std::expected<RenderBody, std::string> read_body<RenderBody>(std::string_view);
template std::expected<DeviceBody, std::string> read_body<DeviceBody>(std::string_view);

}  // namespace agent::links_server
