/*
 * Sends pre-written JSON down a page's channel: through the writer sink when there is one,
 * otherwise parsed into a value for the plain sink; each reports whether the page still reads
 * afterwards.
 */
#include "shell/invoke.hpp"

#include <boost/json/parse.hpp>

#include "model/json/writer.hpp"

namespace shell {

bool Channel::send_json(std::string_view json) const {
  if (!reaches()) return false;
  if (writer_sink_ && *writer_sink_) {
    (*writer_sink_)(id_, [text = json](json::Writer& w) { w.raw(text); });
    return reaches();
  }
  boost::system::error_code error;
  boost::json::value message = boost::json::parse(json, error);
  // Unparsable text is dropped yet reported as delivered.
  if (error) return true;
  (*sink_)(id_, std::move(message));
  return reaches();
}

bool Channel::send_streamed(const Message& message) const {
  if (!reaches()) return false;
  if (writer_sink_ && *writer_sink_) {
    (*writer_sink_)(id_, message);
    return reaches();
  }
  std::string text;
  {
    json::Writer w(text);
    message(w);
  }
  return send_json(text);
}

}  // namespace shell
