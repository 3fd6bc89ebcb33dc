#pragma once

// What the remote server's tests share: a real application of the headless shell whose embedded
// front end holds "remote.html", a controller started on a free loopback port (found by binding
// and retrying, as port 0 is refused), and blocking raw-socket clients that speak HTTP/1.1 and the
// WebSocket framing on 127.0.0.1. Compiled once, in remote_fixture.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/host_service.hpp"
#include "os/fd.hpp"
#include "os/temp_dir.hpp"
#include "remote/mod/controller.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace remote_mod_remote_fixture {

using namespace std::chrono_literals;

// A test application; `with_page` false leaves "remote.html" out of its front end.
class TestApp {
 public:
  explicit TestApp(bool with_page = true);
  ~TestApp();
  shell::App& app() { return *app_; }
  runtime::Runtime& runtime() { return *runtime_; }

 private:
  os_test::TempDir dir_;
  std::shared_ptr<runtime::Runtime> runtime_;
  os::Fd input_writer_;
  os::Fd output_reader_;
  std::optional<shell::App> app_;
};

// Stops `remote` and waits until its tasks and sessions have ended, so that none still holds the
// application when the test's runtime stops.
void wind_down(remote::RemoteAccess& remote);

// Starts `remote` on 127.0.0.1 at a free port with these origins ("http://127.0.0.1:<port>" when
// empty); the started answer and the port.
struct Started {
  model::RemoteStarted answer;
  std::uint16_t port = 0;
  std::string origin;  // the first origin
  std::string host;    // its Host value
};
Started start_on_free_port(remote::RemoteAccess& remote, const shell::App& app,
                           std::vector<std::string> origins = {});

struct HttpReply {
  unsigned status = 0;  // 0: the connection closed without an answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

// A blocking client connection (10 s receive limit by default).
os::Fd connect_to(std::uint16_t port, std::chrono::milliseconds receive_limit = 10s);
bool send_all(int fd, std::string_view bytes);
// Reads one response (its body by Content-Length; without one, until the close); the bytes read
// past it go to `rest`.
HttpReply read_reply(int fd, std::string* rest = nullptr);
// Whether the server closes the connection within `limit` (reads and drops what comes).
bool closes_within(int fd, std::chrono::milliseconds limit);

// A request's text: the method, the target, "Host" first when given, the other headers, and the
// body with its length.
struct RequestText {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string text() const;
};
HttpReply roundtrip(std::uint16_t port, const RequestText& request);

// Signs in with the token over `origin`: the cookie's "torva_remote=<key>" pair, or nothing.
std::optional<std::string> sign_in(std::uint16_t port, const std::string& host, const std::string& origin,
                                   const std::string& token);

// A client WebSocket over a raw socket.
class WsClient {
 public:
  // Opens "/api/ws" with these headers; the reply when it is not a 101.
  static std::pair<std::optional<WsClient>, HttpReply> open(std::uint16_t port, const std::string& host,
                                                            const std::string& origin, const std::string& cookie);
  // The next text message; nothing when the server closed (a close frame, the end of the stream)
  // or nothing arrived within `limit`.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = 10s);
  // Whether the server closes the socket within `limit` (messages before it are dropped).
  bool closed_within(std::chrono::milliseconds limit);
  bool send_text(std::string_view text);

 private:
  explicit WsClient(os::Fd fd) : fd_(std::move(fd)) {}
  struct Frame {
    int opcode = -1;  // -1: the stream ended; -2: nothing within the time
    std::string payload;
  };
  Frame next_frame(std::chrono::milliseconds limit);
  os::Fd fd_;
  std::string pending_;
};

}  // namespace remote_mod_remote_fixture
