#include "shell/bridge.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>

#include "model/json/codec.hpp"
#include "shell/base64.hpp"

namespace shell::bridge {

namespace {

bool usable_id(const boost::json::value& v) { return v.is_number() || v.is_string(); }

// An optional text member: absent or null is empty; another type is an error.
bool optional_text(const boost::json::object& o, std::string_view key, std::optional<std::string>& out,
                   std::string& error) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) {
    error = "`" + std::string(key) + "` must be a string";
    return false;
  }
  out = std::string(v->get_string());
  return true;
}

// Reads "args": missing is {}, {"$bytes":"<base64>"} a byte body.
bool read_body(boost::json::object& o, InvokeBody& body, std::string& error) {
  auto* args = o.if_contains("args");
  if (args == nullptr) {
    body = boost::json::value(boost::json::object());
    return true;
  }
  if (const auto* obj = args->if_object(); obj && obj->size() == 1 && obj->contains("$bytes")) {
    const auto& text = obj->at("$bytes");
    if (!text.is_string()) {
      error = "`$bytes` must be a Base64 string";
      return false;
    }
    auto bytes = base64_decode(text.get_string());
    if (!bytes) {
      error = "`$bytes` is not valid Base64";
      return false;
    }
    body = Bytes{std::move(*bytes)};
    return true;
  }
  body = std::move(*args);
  return true;
}

// The text of one JSON value without the white space around it.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Reads the line's object as json::parse does (the last of duplicate keys wins), and keeps the
// text of its "id" as spelled.
bool read_object(json::Reader& r, std::string_view line, boost::json::object& out, std::optional<Id>& id) {
  if (!r.begin_object({})) return false;
  bool first = true;
  bool end = false;
  std::string_view key;
  for (;;) {
    if (!r.member(first, key, end)) return false;
    if (end) return r.finish();
    const bool is_id = key == "id";
    boost::json::value& slot = out[key];
    slot = nullptr;
    const std::size_t begin = r.offset();
    if (!json::detail::read_any(r, slot)) return false;
    if (is_id) {
      id.reset();
      if (usable_id(slot)) id = Id{std::string(trimmed(line.substr(begin, r.offset() - begin)))};
    }
  }
}

Incoming read_message(boost::json::object& o, std::optional<Id> id) {
  std::string error;
  const auto fail = [&](std::string reason) { return Malformed{id, std::move(reason)}; };
  const auto text_of = [&](std::string_view key) -> const boost::json::string* {
    const auto* v = o.if_contains(key);
    return v ? v->if_string() : nullptr;
  };

  if (o.contains("cmd") || o.contains("shell") || o.contains("scheme")) {
    if (!id) return fail("a call needs an `id` that is a number or a string");
  }

  if (o.contains("cmd")) {
    const auto* name = text_of("cmd");
    if (name == nullptr) return fail("`cmd` must be a string");
    CommandCall call;
    call.id = *id;
    call.command = std::string(*name);
    if (!read_body(o, call.body, error) || !optional_text(o, "window", call.window, error) ||
        !optional_text(o, "url", call.url, error)) {
      return fail(std::move(error));
    }
    return call;
  }

  if (o.contains("shell")) {
    const auto* name = text_of("shell");
    if (name == nullptr) return fail("`shell` must be a string");
    ShellCall call;
    call.id = *id;
    call.call = std::string(*name);
    if (auto* args = o.if_contains("args")) call.args = std::move(*args);
    if (!optional_text(o, "window", call.window, error) || !optional_text(o, "url", call.url, error)) {
      return fail(std::move(error));
    }
    return call;
  }

  if (o.contains("scheme")) {
    const auto* name = text_of("scheme");
    if (name == nullptr) return fail("`scheme` must be a string");
    SchemeCall call;
    call.id = *id;
    call.scheme = std::string(*name);
    if (const auto* method = o.if_contains("method")) {
      if (!method->is_string()) return fail("`method` must be a string");
      call.request.method = std::string(method->get_string());
    }
    const auto* uri = text_of("uri");
    if (uri == nullptr) return fail("`uri` must be a string");
    call.request.uri = std::string(*uri);
    if (const auto* headers = o.if_contains("headers"); headers && !headers->is_null()) {
      const auto* map = headers->if_object();
      if (map == nullptr) return fail("`headers` must be an object of strings");
      for (const auto& kv : *map) {
        if (!kv.value().is_string()) return fail("`headers` must be an object of strings");
        call.request.headers.push_back(Header{std::string(kv.key()), std::string(kv.value().get_string())});
      }
    }
    if (const auto* body = o.if_contains("body"); body && !body->is_null()) {
      if (!body->is_string()) return fail("`body` must be a Base64 string");
      auto bytes = base64_decode(body->get_string());
      if (!bytes) return fail("`body` is not valid Base64");
      call.request.body = std::move(*bytes);
    }
    return call;
  }

  if (o.contains("close")) {
    const auto* label = text_of("close");
    if (label == nullptr) return fail("`close` must be a window label");
    return CloseRequest{std::string(*label)};
  }

  if (o.contains("menu")) {
    const auto* item = text_of("menu");
    if (item == nullptr) return fail("`menu` must be a menu item id");
    return MenuActivation{std::string(*item)};
  }

  if (o.contains("deepLink")) {
    const auto* list = o.at("deepLink").if_array();
    if (list == nullptr) return fail("`deepLink` must be an array of addresses");
    DeepLinkOpened opened;
    for (const auto& link : *list) {
      if (!link.is_string()) return fail("`deepLink` must be an array of addresses");
      opened.links.emplace_back(link.get_string());
    }
    return opened;
  }

  return fail("unknown bridge message: expected one of `cmd`, `shell`, `scheme`, `close`, `menu`, `deepLink`");
}

void write_id(json::Writer& w, const Id& id) {
  w.key("id");
  w.raw(id.json);
}

std::string finish(std::string& out) { return std::move(out); }

}  // namespace

Incoming parse_line(std::string_view line) {
  json::Reader r(line);
  if (r.peek() != json::Kind::object) {
    if (auto parsed = json::parse(line); !parsed) {
      return Malformed{std::nullopt, "invalid JSON: " + parsed.error().message};
    }
    return Malformed{std::nullopt, "a bridge line must be a JSON object"};
  }
  boost::json::object object;
  std::optional<Id> id;
  if (!read_object(r, line, object, id)) {
    // The strict reading stopped at the fault, perhaps before the id: the scan reads the id
    // wherever the line has it, so that the caller learns why its call was refused.
    LineScan scan;
    scan.feed(line);
    return Malformed{scan.id(), "invalid JSON: " + r.error().message};
  }
  return read_message(object, std::move(id));
}

// --- LineScan --------------------------------------------------------------------------------------

namespace {

// Longer keys and ids are not kept.
constexpr std::size_t kKeptText = 4096;

// The bytes that matter to the scan: in a string, outside one, and the comma that only counts.
enum : std::uint8_t { kInString = 1, kStructure = 2, kComma = 4 };
constexpr std::array<std::uint8_t, 256> kMatters = [] {
  std::array<std::uint8_t, 256> t{};
  t[static_cast<unsigned char>('"')] = kInString | kStructure;
  t[static_cast<unsigned char>('\\')] = kInString;
  for (char c : std::string_view("{}[]")) t[static_cast<unsigned char>(c)] = kStructure;
  t[static_cast<unsigned char>(',')] = kComma;
  return t;
}();

}  // namespace

void LineScan::feed(std::string_view bytes) {
  bytes_ += bytes.size();
  std::size_t i = 0;
  while (i < bytes.size() && place_ != Place::done) {
    // Skip what cannot change the state: inside a string everything but its end, and inside
    // arguments everything but strings, brackets and (while values are counted) commas; also in an
    // id too long to keep. A plain loop: this runs over every byte of the largest lines.
    if ((!id_value_ || overflow_) && !escaped_ && (in_string_ ? place_ != Place::key || depth_ != 1 : depth_ > 1)) {
      const std::uint8_t wanted = in_string_ ? kInString : counting_ ? kStructure | kComma : kStructure;
      const char* const data = bytes.data();
      while (i < bytes.size() && (kMatters[static_cast<unsigned char>(data[i])] & wanted) == 0) ++i;
      if (i == bytes.size()) return;
    }
    step(bytes[i++]);
  }
}

void LineScan::keep(char c) {
  if (overflow_) return;
  if (text_.size() >= kKeptText) {
    overflow_ = true;
    text_.clear();
    return;
  }
  text_.push_back(c);
}

void LineScan::step(char c) {
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (depth_ == 1 && place_ == Place::key) {
        place_ = Place::colon;
        return;
      }
    }
    if (id_value_ || (depth_ == 1 && place_ == Place::key)) keep(c);
    return;
  }
  switch (c) {
    case '"':
      if (id_value_) keep(c);
      in_string_ = true;
      return;
    case '{':
    case '[':
      ++values_;
      if (depth_ == 0) {
        place_ = c == '{' ? Place::key : Place::done;
        depth_ = 1;
        return;
      }
      if (id_value_) keep(c);
      ++depth_;
      return;
    case '}':
    case ']':
      if (depth_ == 1) {
        end_member();
        place_ = Place::done;
        return;
      }
      if (id_value_) keep(c);
      --depth_;
      return;
    case ',':
      if (counting_) ++values_;
      if (depth_ == 1) {
        end_member();
        place_ = Place::key;
        return;
      }
      if (id_value_) keep(c);
      return;
    case ':':
      if (depth_ == 1 && place_ == Place::colon) {
        id_value_ = key_is_id();
        text_.clear();
        overflow_ = false;
        place_ = Place::value;
        return;
      }
      if (id_value_) keep(c);
      return;
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      if (id_value_) keep(c);
      return;
    default:
      if (depth_ == 0) {
        place_ = Place::done;  // no object
        return;
      }
      if (id_value_) keep(c);
      return;
  }
}

bool LineScan::key_is_id() const {
  if (overflow_) return false;
  if (text_ == "id") return true;
  if (text_.find('\\') == std::string::npos) return false;
  // An escaped spelling, as the strict reader decodes it.
  const auto key = json::parse("\"" + text_ + "\"");
  return key && key->is_string() && key->get_string() == "id";
}

void LineScan::end_member() {
  if (id_value_) {
    if (overflow_) {
      id_.reset();
    } else {
      id_ = text_;
    }
  }
  id_value_ = false;
  text_.clear();
  overflow_ = false;
}

std::optional<Id> LineScan::id() const {
  if (!id_) return std::nullopt;
  const auto value = json::parse(*id_);
  if (!value || !usable_id(*value)) return std::nullopt;
  return Id{std::string(trimmed(*id_))};
}

// --- LineReader ------------------------------------------------------------------------------------

void LineReader::append(std::string_view bytes) {
  scan_.feed(bytes);
  if (refused_) return;
  if (scan_.bytes() > limits_.bytes) {
    refused_ = "a bridge line takes at most " + std::to_string(limits_.bytes) + " bytes";
  } else if (scan_.values() > limits_.values) {
    refused_ = "a bridge line holds at most " + std::to_string(limits_.values) + " values";
  }
  if (refused_) {
    // Of a refused line only the id is wanted.
    scan_.stop_counting();
    std::vector<char>().swap(line_);
    return;
  }
  // Grown by doubling, but never beyond the bound (a vector reserves exactly what it is asked).
  if (const std::size_t need = line_.size() + bytes.size(); need > line_.capacity()) {
    line_.reserve(std::min(std::max(need, 2 * line_.capacity()), limits_.bytes));
  }
  line_.insert(line_.end(), bytes.begin(), bytes.end());
}

std::optional<Incoming> LineReader::end_line() {
  std::optional<Incoming> message;
  if (refused_) {
    message = Malformed{scan_.id(), std::move(*refused_)};
  } else {
    std::string_view line(line_.data(), line_.size());
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) message = parse_line(line);
  }
  scan_ = LineScan();
  refused_.reset();
  // A large line's memory is given back; a small one's is kept for the next.
  if (line_.capacity() > 1024 * 1024) {
    std::vector<char>().swap(line_);
  } else {
    line_.clear();
  }
  return message;
}

std::string answer_line(const Id& id, const Answer& answer) {
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    write_id(w, id);
    if (answer) {
      w.key("ok");
      json::detail::write_any(w, *answer, false);
    } else {
      w.key("error");
      json::detail::write_any(w, answer.error(), false);
    }
    w.end_object();
  }
  return finish(out);
}

std::string scheme_line(const Id& id, const SchemeResponse& response) {
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    write_id(w, id);
    w.key("status");
    w.i64(response.status);
    w.key("headers");
    w.begin_object();
    for (const auto& header : response.headers) {
      w.key(header.name);
      w.string(header.value);
    }
    w.end_object();
    w.key("body");
    w.string(base64_encode(response.body));
    w.end_object();
  }
  return finish(out);
}

std::string event_line(std::string_view name, const boost::json::value& payload, std::string_view target) {
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    w.key("event");
    w.string(name);
    if (!target.empty()) {
      w.key("target");
      w.string(target);
    }
    w.key("payload");
    json::detail::write_any(w, payload, false);
    w.end_object();
  }
  return finish(out);
}

std::string channel_line(std::uint64_t channel, const boost::json::value& message) {
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    w.key("channel");
    w.u64(channel);
    w.key("message");
    json::detail::write_any(w, message, false);
    w.end_object();
  }
  return finish(out);
}

std::string window_line(std::string_view label, bool visible, bool focused, std::string_view url, bool closed,
                        std::string_view parent) {
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    w.key("window");
    w.string(label);
    w.key("visible");
    w.boolean(visible);
    w.key("focused");
    w.boolean(focused);
    w.key("url");
    w.string(url);
    w.key("closed");
    w.boolean(closed);
    if (!parent.empty()) {
      w.key("parent");
      w.string(parent);
    }
    w.end_object();
  }
  return finish(out);
}

std::string exit_line(int code) {
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    w.key("exit");
    w.i64(code);
    w.end_object();
  }
  return finish(out);
}

namespace {

// Writes all of `bytes`; false when the descriptor refused them (a reader that went away). A
// reader that went away must not kill the process: SIGPIPE is held back on this thread for the
// write, and one that the write raised is taken off again.
bool write_quietly(int fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  bool written = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !already_pending) {
        const timespec none{};
        while (sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
      written = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

// The pieces of one streamed line between its producer and its writer thread. The producer hands
// over each full piece and takes an empty buffer back, waiting while every buffer is on its way;
// the writer thread writes the pieces in order, and after a refused write only gives the buffers
// back.
class PieceLine {
 public:
  PieceLine(int fd, std::vector<std::string> empty) : fd_(fd), empty_(std::move(empty)) {}
  PieceLine(const PieceLine&) = delete;
  PieceLine& operator=(const PieceLine&) = delete;
  ~PieceLine() { finish(); }

  // Hands over the text in `piece` and leaves an empty buffer in its place.
  void hand_over(std::string& piece) {
    if (!thread_.joinable() && !inline_) start();
    if (inline_) {
      // No thread could be started: the piece is written here.
      if (!refused_ && !write_quietly(fd_, piece)) refused_ = true;
      piece.clear();
      return;
    }
    std::unique_lock lock(mutex_);
    full_.push_back(std::move(piece));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !empty_.empty(); });
    piece = std::move(empty_.back());
    empty_.pop_back();
    piece.clear();
  }

  // The line's last piece: written here when the line fitted in its first piece, otherwise handed to
  // the writer thread after the others.
  void hand_over_last(std::string& piece) {
    if (!thread_.joinable()) {
      if (!refused_ && !write_quietly(fd_, piece)) refused_ = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      full_.push_back(std::move(piece));
    }
    changed_.notify_all();
  }

  // Waits until every piece handed over is written; the buffers are then all back.
  std::vector<std::string> finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    for (auto& buffer : empty_) buffer.clear();
    return std::move(empty_);
  }

  // False when a piece could not be written.
  bool written() const { return !refused_; }

 private:
  void start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !full_.empty() || done_; });
      if (full_.empty()) return;
      std::string piece = std::move(full_.front());
      full_.pop_front();
      lock.unlock();
      if (!refused_ && !write_quietly(fd_, piece)) refused_ = true;
      lock.lock();
      empty_.push_back(std::move(piece));
      changed_.notify_all();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> full_;
  std::vector<std::string> empty_;
  bool done_ = false;
  bool inline_ = false;
  // Written only by the thread that writes (the writer thread, or the producer without one), and
  // read once it has been joined.
  bool refused_ = false;
  std::thread thread_;
};

}  // namespace

bool Output::write_line(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (ended_ || !fd_) return false;
  if (!write_quietly(fd_.get(), line)) ended_ = true;
  return !ended_;
}

bool Output::write_streamed(const std::function<void(json::Writer&)>& produce) {
  std::lock_guard lock(mutex_);
  if (ended_ || !fd_) return false;

  // A buffer that a single large value grew is not kept.
  std::erase_if(spare_, [&](const std::string& buffer) {
    return buffer.capacity() > 2 * pieces_.bytes || buffer.capacity() < pieces_.bytes;
  });
  while (spare_.size() < std::max<std::size_t>(pieces_.buffers, 2)) {
    spare_.emplace_back();
    spare_.back().reserve(pieces_.bytes);
  }
  std::string piece = std::move(spare_.back());
  spare_.pop_back();
  std::optional<PieceLine> line;
  line.emplace(fd_.get(), std::move(spare_));
  spare_.clear();
  bool handed = false;
  const json::Writer::Drain drain = [&](std::string& text) {
    handed = true;
    line->hand_over(text);
  };

  // Gives every buffer back for the next line; false when a piece could not be written.
  auto close_line = [&] {
    std::vector<std::string> buffers = line->finish();
    const bool written = line->written();
    line.reset();
    // The last piece's buffer is back among them when the writer thread wrote it.
    if (piece.capacity() >= pieces_.bytes) {
      piece.clear();
      buffers.push_back(std::move(piece));
    }
    spare_ = std::move(buffers);
    if (!written) ended_ = true;
  };

  try {
    json::Writer w(piece, drain);
    produce(w);
  } catch (...) {
    if (handed) {
      // Part of the line is out: it ends where it broke off, so that the next line stays whole.
      piece.push_back('\n');
      line->hand_over_last(piece);
    }
    close_line();
    throw;
  }
  piece.push_back('\n');
  line->hand_over_last(piece);
  close_line();
  return !ended_;
}

bool write_channel_message(Output& out, std::uint64_t channel,
                           const std::function<void(json::Writer&)>& write_message) {
  return out.write_streamed([&](json::Writer& w) {
    w.begin_object();
    w.key("channel");
    w.u64(channel);
    w.key("message");
    write_message(w);
    w.end_object();
  });
}

void Output::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  // The reader sees the end of the bridge.
  fd_.reset();
}

bool Output::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace shell::bridge
