/*
 * Turns an error message or a JSON value into a Reply whose body is already serialized text.
 * Errors become a one-key "error" object under the given status, and values go out as 200 with
 * their key order kept or sorted.
 */
#include "agent/links_server/reply.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "model/json/codec.hpp"

namespace agent::links_server {

Reply failure(unsigned status, std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  return Reply{.status = status, .body = boost::json::serialize(body)};
}

Reply answer(const boost::json::value& value) { return Reply{.status = 200, .body = boost::json::serialize(value)}; }

Reply sorted_answer(const boost::json::value& value) { return Reply{.status = 200, .body = json::write_sorted(value)}; }

}  // namespace agent::links_server
