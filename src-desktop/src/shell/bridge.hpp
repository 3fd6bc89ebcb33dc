#pragma once

// The JSON-lines bridge of the headless shell: what each line means and how answers are written.
// Nothing here depends on Asio; the application object (app.cpp) reads the lines on a dedicated
// thread and carries them out on the main loop.
//
// Lines in, one JSON object each:
//   {"id":N,"cmd":"<command>","args":V,"window":"main","url":"<address>"}   an own command
//       "args" missing: {}; {"$bytes":"<base64>"} as args: a raw byte body; {"$channel":C} where an
//       argument value stands: a streaming channel (see Invocation::channel). "window" defaults
//       to "main", "url" to that window's current address.
//   {"id":N,"shell":"<call>","args":V,"window":…,"url":…}                  a shell call (acl.hpp)
//   {"id":N,"scheme":"<name>","method":"GET","uri":"…","headers":{…},"body":"<base64>"}
//                                                                           a URI scheme request
//   {"close":"<label>"}          a close request of that window (its close button)
//   {"menu":"<item id>"}         activation of a menu item
//   {"deepLink":["<url>",…]}     links opened by the system
// The id may be any JSON number or string; it is echoed exactly as it was spelled (see Id).
//
// Lines out, compact JSON, one object a line:
//   {"id":N,"ok":V} / {"id":N,"error":V}                    answers of commands and shell calls
//   {"id":N,"status":S,"headers":{…},"body":"<base64>"}     answers of scheme requests
//   {"event":"<name>","payload":V}                          application events
//   {"channel":C,"message":V}                               channel messages, in order
//   {"window":"<label>","visible":B,"focused":B,"url":"<address>","closed":B}
//                                                           window changes (and creation)
//   {"exit":CODE}                                           just before the process ends

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "os/fd.hpp"
#include "shell/invoke.hpp"
#include "shell/scheme.hpp"

namespace shell::bridge {

// The id of a call: its JSON text exactly as the line spelled it, written back as it is. A number
// never passes through a double, so an integer beyond 64 bits, "1.50" or "1E3" comes back as sent
// and the caller can match the answer to its call. The text is a number or string that the strict
// reader has accepted, so echoing it cannot break the output line.
struct Id {
  std::string json;
  bool operator==(const Id&) const = default;
};

struct CommandCall {
  Id id;
  std::string command;
  InvokeBody body = boost::json::value(boost::json::object());
  std::optional<std::string> window;
  std::optional<std::string> url;
};

struct ShellCall {
  Id id;
  std::string call;
  boost::json::value args = boost::json::object();
  std::optional<std::string> window;
  std::optional<std::string> url;
};

struct SchemeCall {
  Id id;
  std::string scheme;
  SchemeRequest request;
};

struct CloseRequest {
  std::string window;
};

struct MenuActivation {
  std::string id;
};

struct DeepLinkOpened {
  std::vector<std::string> links;
};

// A line that means nothing: `id` when one could be read (it is then answered with `reason`).
struct Malformed {
  std::optional<Id> id;
  std::string reason;
};

using Incoming = std::variant<CommandCall, ShellCall, SchemeCall, CloseRequest, MenuActivation, DeepLinkOpened, Malformed>;

Incoming parse_line(std::string_view line);

// The lines out, without their line feed.
std::string answer_line(const Id& id, const Answer& answer);
std::string scheme_line(const Id& id, const SchemeResponse& response);
std::string event_line(std::string_view name, const boost::json::value& payload);
std::string channel_line(std::uint64_t channel, const boost::json::value& message);
// The same for a message that is already one compact JSON value as text.
std::string channel_text_line(std::uint64_t channel, std::string_view message_json);
std::string window_line(std::string_view label, bool visible, bool focused, std::string_view url, bool closed);
std::string exit_line(int code);

// Writes whole lines to a descriptor, one writer at a time, each line in full before the next.
// A reader that went away (a broken pipe) ends the output quietly: later lines are dropped, and
// the process is not killed by SIGPIPE.
class Output {
 public:
  explicit Output(os::Fd fd) : fd_(std::move(fd)) {}

  // Appends the line feed. False when the output has ended.
  bool write_line(std::string line);
  // Writes nothing more after this, and closes the descriptor.
  void end();
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  os::Fd fd_;
  bool ended_ = false;
};

}  // namespace shell::bridge
