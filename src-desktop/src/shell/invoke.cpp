#include "shell/invoke.hpp"

#include <boost/json/parse.hpp>

namespace shell {

bool Channel::send_json(std::string_view json) const {
  if (!reaches()) return false;
  if (text_sink_ && *text_sink_) {
    (*text_sink_)(id_, json);
    return reaches();
  }
  boost::system::error_code error;
  boost::json::value message = boost::json::parse(json, error);
  if (error) return true;
  (*sink_)(id_, std::move(message));
  return reaches();
}

}  // namespace shell
