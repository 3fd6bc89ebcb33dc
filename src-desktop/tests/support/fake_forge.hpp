#pragma once

// A fake forge on 127.0.0.1, over plain HTTP or over HTTPS with a certificate of its own test CA.
//
// Out of the box it answers the repository searches the way GitHub and GitLab do: the GitHub REST
// answers under "/api/v3" (an Enterprise host) and at the root (the public API host), the GitLab
// projects list under "/api/v4", with their paging headers ("Link", "x-next-page", ...) and
// rate-limit headers, and 401 for a token it does not know. Everything else is what a test routes:
//
//   test_support::FakeForge forge{test_support::Tls{}};      // HTTPS; FakeForge{} is plain HTTP
//   http::Client client({.extra_ca_file = forge.ca_file(),    // trust the test CA
//                        .connect_to = {forge.connect_to("ghe.test")}});
//   forge.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(",
//                .variables = R"({"after":"c1"})", .answers = {test_support::json_answer(200, page2)}});
//   forge.route({.path = "/api/v3/repos/o/r/pulls/7", .answers = {test_support::html_page(502)}});
//   ... client.send({.url = "https://ghe.test/api/graphql", ...}) ...
//   EXPECT_EQ(forge.requests().size(), 1u);                  // the exact wire, or "nothing sent"
//
// The HTTPS server's certificate names "ghe.test", "github.test", "gitlab.test", "localhost" and
// the address 127.0.0.1 (Tls::names replaces the names), signed by a CA made for this one server
// when it starts; `ca_file()` is that CA's PEM file. A client reaches a name through
// `connect_to(name)` (libcurl's CONNECT_TO: Host, SNI and the certificate check keep the name).
//
// Answer choice, per request: a queued `answer_next` first; else the newest route that matches
// (method, exact path, the query parameters it names, the GraphQL query text and variables it
// names), whose answers are used in order, the last one again and again; else the built-in
// searches; else 404 {"message":"Not Found"}. Every request is recorded before it is answered,
// whatever the answer (also one that closes the connection).
//
// Faults an answer can carry: a delay before anything, a body sent a few bytes at a time (`drip`),
// a body cut off after half (`cut_body`: the connection closes), a body that stalls after half
// (`stall_in_body`), no answer at all (`close_without_answer`: the request is read, then the
// connection closes). An HTML page, truncated JSON, wrong types and an oversize body are plain
// bodies (`html_page`, `oversize_json`). `closed_port()` is a port where nothing listens.
//
// Its Boost.Beast server is compiled once, in tests/support/fake_forge.cpp (the library
// vantrel_fake_forge, which every test binary and benchmark links). The program tests/support/fake_forge_server serves the
// same server from a scenario file for end-to-end scripts and benchmarks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ForgeRequest {
  std::string method;
  std::string path;   // without the query, percent-escapes kept
  std::string query;  // as sent
  HeaderList query_parameters;  // decoded, in order
  HeaderList headers;           // names in lower case, in order
  std::string body;             // as sent

  // The first header of that lower-case name, or "" when none.
  std::string header(std::string_view name) const;
  // Whether a header of that lower-case name was sent.
  bool has_header(std::string_view name) const;
  // The "query" string of a JSON body (a GraphQL request), or "".
  std::string graphql_query() const;
};

// A body sent `bytes` at a time, `every` apart (after the status line and headers, which carry the
// whole body's Content-Length).
struct Drip {
  std::size_t bytes = 1;
  std::chrono::milliseconds every{100};
};

struct ForgeAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Waits this long before sending anything.
  std::chrono::milliseconds delay{0};
  // Sends the status line, the headers and half the body, then nothing more.
  bool stall_in_body = false;
  // Sends the status line, the headers (the whole body's length) and half the body, then closes.
  bool cut_body = false;
  // Reads the request and closes the connection without a byte of answer.
  bool close_without_answer = false;
  std::optional<Drip> drip;
};

// A JSON answer: "Content-Type: application/json; charset=utf-8" and the extra headers.
ForgeAnswer json_answer(int status, std::string body, HeaderList headers = {});
// An HTML error page of that status, as a proxy in front of a forge sends one.
ForgeAnswer html_page(int status);
// A valid JSON array of `bytes` bytes (at least 2).
ForgeAnswer oversize_json(std::size_t bytes);

struct ForgeRoute {
  std::string method = "GET";
  std::string path;  // the exact path as sent (percent-escapes kept), without the query
  // Each of these decoded query parameters must be present with this value; others may be too.
  HeaderList parameters;
  // When not empty: the JSON body's "query" string must contain this text.
  std::string graphql;
  // When not empty: a JSON object whose every member must equal that member of the body's
  // "variables" object.
  std::string variables;
  // Used in order; the last one answers every later request of the route.
  std::vector<ForgeAnswer> answers;
  // Instead of `answers`: computes the answer.
  std::function<ForgeAnswer(const ForgeRequest&)> handler;
};

// The HTTPS form of the server, with the names its certificate carries (besides 127.0.0.1).
struct Tls {
  std::vector<std::string> names = {"ghe.test", "github.test", "gitlab.test", "localhost"};
};

// A repository of the GitHub account, most recently updated first.
struct GithubRepo {
  std::string owner;
  std::string name;
  bool is_private = false;
};

// A project the GitLab account is a member of, most recently active first.
struct GitlabProject {
  std::string path_with_namespace;
  std::optional<std::string> visibility;  // left out of the answer when absent
};

class FakeForge {
 public:
  FakeForge();  // plain HTTP
  explicit FakeForge(Tls tls);
  ~FakeForge();
  FakeForge(const FakeForge&) = delete;
  FakeForge& operator=(const FakeForge&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string origin() const;
  unsigned short port() const;
  // The test CA's PEM file (HTTPS only; "" for plain HTTP). It lives as long as the server.
  std::string ca_file() const;
  // "<name>:443:127.0.0.1:<port>": a libcurl CONNECT_TO route of `name` to this server.
  std::string connect_to(std::string_view name) const;

  void github_account(std::string token, std::vector<GithubRepo> repositories);
  // The "total_count" of search answers instead of the number of matches (the items stay the
  // matches of the page).
  void github_reported_total(std::uint64_t total);
  void gitlab_account(std::string token, std::vector<GitlabProject> projects);

  // The next request gets this answer instead of the forge's own; queued answers go in order.
  void answer_next(ForgeAnswer answer);
  // Adds a route in front of those added before.
  void route(ForgeRoute route);
  void clear_routes();
  // Adds the routes of a scenario (the JSON text the fake_forge_server program reads; see
  // fake_forge_server/main.cpp). Throws std::runtime_error on a malformed scenario.
  void scenario(std::string_view json_text);

  std::vector<ForgeRequest> requests() const;
  void clear_requests();
  // The connections accepted so far (a client that reuses its connection opens one).
  std::size_t connections() const;
  // Called with each request as it is recorded (from the server's thread).
  void on_request(std::function<void(const ForgeRequest&)> observer);

  // A port on 127.0.0.1 where nothing listens (it was free a moment ago).
  static unsigned short closed_port();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace test_support
