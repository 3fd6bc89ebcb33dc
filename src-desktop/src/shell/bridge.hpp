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
//   {"event":"<name>","target":"<label>","payload":V}       an event for that window only
//   {"channel":C,"message":V}                               channel messages, in order
//   {"window":"<label>","visible":B,"focused":B,"url":"<address>","closed":B}
//                                                           window changes (and creation);
//                                                           ,"parent":"<label>" follows while the
//                                                           window is a child window of another
//   {"exit":CODE}                                           just before the process ends

#include <cstdint>
#include <functional>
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

namespace json {
class Writer;
}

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

// How large a line may be before it is refused unparsed. The largest call the window makes is a
// chat message: up to 11,000,000 bytes of attachments in Base64 (about 14.7 MB), up to 16,000,000
// bytes of context records, and its text; 64 MiB holds that with room to spare. Parsing costs far
// more than the text where a line is mostly small values (a value takes 16 bytes and more in the
// tree, "1," two in the text), so the values are bounded too: a million is far beyond the longest
// list a window sends (a selection of paths, the 200 context records of a message) and keeps the
// tree of any line within a few tens of MB.
struct LineLimits {
  std::size_t bytes = 64u * 1024 * 1024;
  std::size_t values = 1024u * 1024;
};

// Follows one line as its bytes arrive, building no value: its length, how many values it holds
// and the text of its top-level "id". It checks no more than the nesting of strings, objects and
// arrays, so it also reads the id of a line that the strict reader refuses, and of one too large
// to parse, at a cost of a few bytes whatever the line holds.
class LineScan {
 public:
  void feed(std::string_view bytes);
  std::size_t bytes() const noexcept { return bytes_; }
  // The containers and the commas between elements: never fewer than the values the line holds.
  std::size_t values() const noexcept { return values_; }
  // From here on only the id is wanted: the values are no longer counted, which lets the scan skip
  // the arguments faster.
  void stop_counting() noexcept { counting_ = false; }
  // The last top-level "id" of a line that is an object, when its value is a number or string that
  // the strict reader accepts, spelled as the line spelled it. An id longer than 4 KiB is not read.
  std::optional<Id> id() const;

 private:
  // Where the scan is in the line's object: before it, at a key, between a key and its colon, in a
  // member's value, or past the object (or in a line that is no object).
  enum class Place : std::uint8_t { start, key, colon, value, done };
  void step(char c);
  void keep(char c);
  bool key_is_id() const;
  void end_member();

  std::size_t bytes_ = 0;
  std::size_t values_ = 1;
  std::size_t depth_ = 0;
  Place place_ = Place::start;
  bool counting_ = true;
  bool in_string_ = false;
  bool escaped_ = false;
  // The key being read, or the value of an "id" member being read, as spelled; `overflow` once it
  // has become too long to keep.
  std::string text_;
  bool overflow_ = false;
  bool id_value_ = false;  // in the value of an "id" member
  std::optional<std::string> id_;
};

// Cuts the bridge input into messages as its bytes arrive. A line within `limits` is kept whole and
// parsed once its line feed comes; a line over them is refused as soon as it is: the rest of it is
// scanned for its id as it streams by, never kept, and it becomes a Malformed message under that
// id. White-space lines mean nothing; a carriage return before the line feed is dropped.
class LineReader {
 public:
  explicit LineReader(LineLimits limits = {}) : limits_(limits) {}

  template <class Take>
  void feed(std::string_view bytes, Take&& take) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      append(bytes.substr(0, nl));
      if (nl == std::string_view::npos) return;
      if (auto message = end_line()) take(std::move(*message));
      bytes.remove_prefix(nl + 1);
    }
  }
  // The end of the input: the last line when it had no line feed.
  template <class Take>
  void finish(Take&& take) {
    if (auto message = end_line()) take(std::move(*message));
  }

  // The memory held for the line being read, for tests of the bounds.
  std::size_t held() const noexcept { return line_.capacity(); }

 private:
  void append(std::string_view bytes);
  std::optional<Incoming> end_line();

  LineLimits limits_;
  LineScan scan_;
  std::vector<char> line_;
  std::optional<std::string> refused_;  // why the line being read is refused
};

// The lines out, without their line feed.
std::string answer_line(const Id& id, const Answer& answer);
std::string scheme_line(const Id& id, const SchemeResponse& response);
// An empty target: the event goes to every window.
std::string event_line(std::string_view name, const boost::json::value& payload, std::string_view target = {});
std::string channel_line(std::uint64_t channel, const boost::json::value& message);
// An empty parent: the window is no child window (labels are never empty).
std::string window_line(std::string_view label, bool visible, bool focused, std::string_view url, bool closed,
                        std::string_view parent = {});
std::string exit_line(int code);

// A streamed line's text goes out in pieces of about `bytes`, through `buffers` buffers (see
// Output::write_streamed).
struct LinePieces {
  std::size_t bytes = 128 * 1024;
  std::size_t buffers = 3;
};

// Writes whole lines to a descriptor, one writer at a time, each line in full before the next.
// A reader that went away (a broken pipe) ends the output quietly: later lines are dropped, and
// the process is not killed by SIGPIPE.
//
// A line can also be written as it is produced (write_streamed), so that a line of megabytes (a
// thread's snapshot) is never held whole: its text goes out in pieces through a few buffers that
// the output keeps for the next such line, and from the first full piece on a writer thread of the
// line takes the pieces to the descriptor while the producer writes the next ones.
class Output {
 public:
  explicit Output(os::Fd fd, LinePieces pieces = {}) : fd_(std::move(fd)), pieces_(pieces) {}

  // Appends the line feed. False when the output has ended.
  bool write_line(std::string line);
  // Writes the line that `produce` writes (one JSON value) and its line feed; no other line comes
  // between its pieces. False when the output has ended, before or during the line. When `produce`
  // throws, what it wrote before its first full piece is dropped and the output is as it was;
  // after that the line is ended where it broke off (its reader sees one malformed line). Either
  // way the exception passes on.
  bool write_streamed(const std::function<void(json::Writer&)>& produce);
  // Writes nothing more after this, and closes the descriptor.
  void end();
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  os::Fd fd_;
  bool ended_ = false;
  LinePieces pieces_;
  // The buffers of streamed lines, kept empty for the next one.
  std::vector<std::string> spare_;
};

// Writes {"channel":C,"message":…} as channel_line does, with the message as `write_message` writes
// it, through Output::write_streamed.
bool write_channel_message(Output& out, std::uint64_t channel,
                           const std::function<void(json::Writer&)>& write_message);

}  // namespace shell::bridge
