#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients (a package registry's
// latest-version endpoint and the like), run as a Python child process.
//
// Routes live in a JSON file that the server reads at every request, so a test changes answers
// between requests with `route`. Each route is keyed by the raw request path (percent-escapes
// kept) and gives the status, the body (or `body_bytes` bytes of "x"), headers and a delay before
// the answer. Unknown paths get 404. Every request is appended to a log as one line:
// "<method> <raw path> accept=<Accept header>".

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "os/process.hpp"
#include "os/temp_dir.hpp"

namespace test_support {

inline constexpr const char* fake_http_server_script = R"PY(
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

routes_path, log_path = sys.argv[1], sys.argv[2]

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_path, "a") as log:
            log.write("GET %s accept=%s\n" % (self.path, self.headers.get("Accept", "")))
        with open(routes_path) as f:
            routes = json.load(f)
        route = routes.get(self.path, {"status": 404, "body": "{\"error\":\"Not found\"}"})
        time.sleep(route.get("delay", 0))
        if "body_bytes" in route:
            body = b"x" * route["body_bytes"]
        else:
            body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

struct Route {
  int status = 200;
  std::string body;
  std::optional<std::size_t> body_bytes;  // instead of `body`
  double delay_seconds = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeHttpServer {
 public:
  FakeHttpServer() {
    write(dir_ / "routes.json", "{}");
    write(dir_ / "server.py", fake_http_server_script);
    auto child = os::Command("/usr/bin/python3")
                     .arg((dir_ / "server.py").string())
                     .arg((dir_ / "routes.json").string())
                     .arg((dir_ / "requests.log").string())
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
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void route(const std::string& path, const Route& route) {
    boost::json::object all = boost::json::parse(os_test::read_text(dir_ / "routes.json")).as_object();
    boost::json::object entry{{"status", route.status}, {"body", route.body}, {"delay", route.delay_seconds}};
    if (route.body_bytes) entry["body_bytes"] = *route.body_bytes;
    boost::json::object headers;
    for (const auto& [name, value] : route.headers) headers[name] = value;
    entry["headers"] = std::move(headers);
    all[path] = std::move(entry);
    write(dir_ / "routes.json.tmp", boost::json::serialize(all));
    std::filesystem::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
  }

  // The requests so far, one line each.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(os_test::read_text(dir_ / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) { os_test::write_text(path, text); }

  os_test::TempDir dir_;
  std::optional<os::Child> child_;
  int port_ = 0;
};

}  // namespace test_support
