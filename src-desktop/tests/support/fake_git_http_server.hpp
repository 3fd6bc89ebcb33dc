#pragma once

// Git's smart HTTP transport on 127.0.0.1 for tests of clones: a Python child process that hands
// each request to git's own http-backend (CGI) over the repositories of one folder.
//
// Paths:
//   /git/<repository>/...      served by git-http-backend from the folder
//   /private/<repository>/...  401 with a Basic challenge unless the request carries credentials
//   /stall/<repository>/...    accepted and never answered, as a server that hangs
// Every request is appended to a log as "<method> <raw path>" before it is answered.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/process.hpp"
#include "os/temp_dir.hpp"

namespace test_support {

inline constexpr const char* git_http_backend = "/usr/lib/git-core/git-http-backend";

inline constexpr const char* fake_git_http_server_script = R"PY(
import os, subprocess, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root, log_path, backend = sys.argv[1], sys.argv[2], sys.argv[3]

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def handle_any(self):
        with open(log_path, "a") as log:
            log.write("%s %s\n" % (self.command, self.path))
        path, _, query = self.path.partition("?")
        prefix, _, rest = path[1:].partition("/")
        if prefix == "stall":
            while True:
                time.sleep(60)
        if prefix == "private" and "Authorization" not in self.headers:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="private"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if prefix not in ("git", "private"):
            self.send_error(404)
            return
        data = self.body() if self.command == "POST" else b""
        env = dict(os.environ)
        env.update({
            "GIT_PROJECT_ROOT": root, "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": "/" + rest,
            "QUERY_STRING": query, "REQUEST_METHOD": self.command, "REMOTE_ADDR": "127.0.0.1",
            "CONTENT_TYPE": self.headers.get("Content-Type", ""), "CONTENT_LENGTH": str(len(data)),
        })
        for header, name in (("Content-Encoding", "HTTP_CONTENT_ENCODING"), ("Git-Protocol", "HTTP_GIT_PROTOCOL")):
            if header in self.headers:
                env[name] = self.headers[header]
        out = subprocess.run([backend], input=data, stdout=subprocess.PIPE, env=env).stdout
        head, _, content = out.partition(b"\r\n\r\n")
        if not content and b"\n\n" in out:
            head, _, content = out.partition(b"\n\n")
        status, headers = 200, []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        self.wfile.write(content)

    do_GET = handle_any
    do_POST = handle_any

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

class FakeGitHttpServer {
 public:
  // Serves the repositories under `root` (bare folders such as "project.git").
  explicit FakeGitHttpServer(const std::filesystem::path& root) {
    os_test::write_text(dir_ / "server.py", fake_git_http_server_script);
    os_test::write_text(dir_ / "requests.log", "");
    auto child = os::Command("/usr/bin/python3")
                     .arg((dir_ / "server.py").string())
                     .arg(root.string())
                     .arg((dir_ / "requests.log").string())
                     .arg(git_http_backend)
                     .std_out(os::Stdio::Piped)
                     .kill_on_drop()
                     .spawn();
    if (!child) throw std::runtime_error(child.error().message());
    child_.emplace(std::move(*child));
    std::string line;
    char c = 0;
    while (::read(child_->std_out().get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::stoi(line);
  }
  FakeGitHttpServer(const FakeGitHttpServer&) = delete;
  FakeGitHttpServer& operator=(const FakeGitHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests so far, one line each.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(os_test::read_text(dir_ / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until a request whose line begins with `prefix` has arrived.
  bool wait_for_request(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& line : requests())
        if (line.starts_with(prefix)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  os_test::TempDir dir_;
  std::optional<os::Child> child_;
  int port_ = 0;
};

}  // namespace test_support
