// The fake forge of support/fake_forge.hpp as a program, for end-to-end scripts and benchmarks.
//
//   fake_forge_server SCENARIO.json [--record REQUESTS.jsonl]
//
// Serves the scenario's routes on 127.0.0.1 (a free port) and prints one line of JSON on standard
// output once it listens: {"port": N, "origin": "https://127.0.0.1:N", "caFile": "/tmp/.../ca.pem"}.
// A client reaches a forge name through the port (libcurl's CONNECT_TO, the application's
// network.json "connectTo") and trusts the CA file. It serves until it gets SIGTERM or SIGINT, or
// until its standard input closes when that is a pipe; the CA file goes with it. The scenario file is read again whenever it
// changes, so a script can change the answers between steps.
//
// With --record, every request is appended to the file as one line of JSON, before it is answered:
// {"method": "POST", "path": "/api/graphql", "query": "", "headers": [["user-agent", "..."], ...],
//  "body": "..."}.
//
// The scenario:
//   {
//     "tls": true,                                     // false: plain HTTP
//     "names": ["ghe.test", "gitlab.test"],           // the certificate's names (default as Tls{})
//     "routes": [
//       {"method": "POST", "path": "/api/graphql",
//        "graphql": "pullRequests(",                  // a text the GraphQL query contains
//        "variables": {"after": "c1"},                // members the variables must hold
//        "parameters": {"page": "2"},                 // query parameters that must be present
//        "answers": [                                 // in order, the last one repeated
//          {"status": 200, "json": {"data": {}}, "headers": {"Link": "<...>; rel=\"next\""}},
//          {"status": 502, "html": true},
//          {"body": "raw text", "delayMs": 5000},
//          {"oversizeBytes": 40000000},
//          {"json": [], "drip": {"bytes": 1, "everyMs": 100}},
//          {"json": {}, "cutBody": true}, {"closeWithoutAnswer": true}, {"stallInBody": true}
//        ]}
//     ]
//   }
// Routes added later win over earlier ones; a request no route takes gets 404 {"message":"Not Found"}.
//
// With a "provider" object the server also plays the usage-quota providers (support/fake_provider.hpp)
// under its names, which must then include the provider hosts; its sign-in codes and tokens live as
// long as the program, across changes of the scenario:
//   "provider": {"account": {"email": "ann@example.com", "userId": "user_01ann", "plan": "plus"},
//                "faults": {"codexUsage": "unauthorized"},      // endpoint: fault, see FakeProvider
//                "refuseRenewal": true, "cursorPendingPolls": 1, "expireAccessTokens": true}

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/json.hpp>

#include "support/fake_forge.hpp"
#include "support/fake_provider.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's modification time and size, to notice a change.
std::pair<std::int64_t, std::int64_t> stamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {0, 0};
  return {static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
          static_cast<std::int64_t>(info.st_size)};
}

std::unique_ptr<test_support::FakeForge> make_server(const std::string& scenario_text) {
  boost::system::error_code ec;
  const boost::json::value scenario = boost::json::parse(scenario_text, ec);
  if (ec || !scenario.is_object()) throw std::runtime_error("the scenario is not a JSON object");
  const auto& object = scenario.as_object();
  const auto* tls = object.if_contains("tls");
  if (tls != nullptr && tls->is_bool() && !tls->as_bool()) return std::make_unique<test_support::FakeForge>();
  test_support::Tls options;
  if (const auto* names = object.if_contains("names")) {
    if (!names->is_array()) throw std::runtime_error("scenario: \"names\" is not a list");
    options.names.clear();
    for (const auto& name : names->as_array()) {
      if (!name.is_string()) throw std::runtime_error("scenario: a name is not a string");
      options.names.emplace_back(name.as_string());
    }
  }
  return std::make_unique<test_support::FakeForge>(options);
}

// Routes the scenario's provider, made on first use and kept (with its codes and tokens) after.
void serve_provider(test_support::FakeForge& server, std::unique_ptr<test_support::FakeProvider>& provider,
                    const std::string& scenario_text) {
  const boost::json::value scenario = boost::json::parse(scenario_text);
  const auto* wanted = scenario.as_object().if_contains("provider");
  if (wanted == nullptr) return;
  if (!provider) {
    provider = std::make_unique<test_support::FakeProvider>(server);
  } else {
    provider->install();
  }
  provider->configure(boost::json::serialize(*wanted));
}

void record(const std::string& path, const test_support::ForgeRequest& request) {
  boost::json::array headers;
  for (const auto& [name, value] : request.headers) headers.push_back(boost::json::array{name.c_str(), value.c_str()});
  const boost::json::object line{{"method", request.method}, {"path", request.path}, {"query", request.query},
                                 {"headers", std::move(headers)}, {"body", request.body}};
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << boost::json::serialize(line) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path;
  std::string record_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--record" && i + 1 < argc) {
      record_path = argv[++i];
    } else if (scenario_path.empty() && !arg.starts_with("-")) {
      scenario_path = std::string(arg);
    } else {
      std::cerr << "usage: fake_forge_server SCENARIO.json [--record REQUESTS.jsonl]\n";
      return 2;
    }
  }
  if (scenario_path.empty()) {
    std::cerr << "usage: fake_forge_server SCENARIO.json [--record REQUESTS.jsonl]\n";
    return 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server's thread starts
  const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    std::string text = read_file(scenario_path);
    auto server = make_server(text);
    server->scenario(text);
    std::unique_ptr<test_support::FakeProvider> provider;
    serve_provider(*server, provider, text);
    auto seen = stamp(scenario_path);
    if (!record_path.empty()) {
      server->on_request([record_path](const test_support::ForgeRequest& request) { record(record_path, request); });
    }
    const boost::json::object ready{{"port", server->port()}, {"origin", server->origin()}, {"caFile", server->ca_file()}};
    std::cout << boost::json::serialize(ready) << std::endl;

    struct stat input {};
    const bool watch_input = ::fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
    pollfd watched[2] = {{signals, POLLIN, 0}, {watch_input ? STDIN_FILENO : -1, POLLIN, 0}};
    for (;;) {
      const int ready_count = ::poll(watched, 2, 200);
      if (ready_count > 0) {
        if (watched[0].revents != 0) break;
        if (watched[1].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
        if (watched[1].revents & POLLIN) {
          char buffer[256];
          if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
      }
      if (const auto now = stamp(scenario_path); now != seen) {
        seen = now;
        try {
          text = read_file(scenario_path);
          server->clear_routes();
          server->scenario(text);
          serve_provider(*server, provider, text);
        } catch (const std::exception& e) {
          std::cerr << "fake_forge_server: the changed scenario is not used: " << e.what() << std::endl;
        }
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_forge_server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
