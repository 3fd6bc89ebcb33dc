// The fake forge's server: an HTTP or HTTPS server on 127.0.0.1 with its own thread, which
// records every request and answers from the queued answers, the routes, or its GitHub and GitLab
// emulation.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/fake_forge_parts.hpp"

namespace test_support {

namespace fake_forge_detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

// A request parser that keeps the header fields exactly in the order they came (Beast's own
// message groups fields of one name together).
class RecordingParser : public beast_http::basic_parser<true> {
 public:
  ForgeRequest request;

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view method, boost::beast::string_view target, int,
                       boost::beast::error_code&) override {
    request.method = std::string(method);
    const std::string_view whole(target.data(), target.size());
    const auto question = whole.find('?');
    request.path = std::string(whole.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(whole.substr(question + 1));
    request.query_parameters = parse_query(request.query);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beast_http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    request.headers.emplace_back(lower(std::string_view(name.data(), name.size())), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace fake_forge_detail

struct FakeForge::State {
  // The TLS context outlives the connections, which the io_context's destruction ends.
  std::optional<fake_forge_detail::ScratchDir> scratch;
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::string ca_file;

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mutex;
  std::vector<ForgeRequest> requests;
  std::size_t connections = 0;
  std::function<void(const ForgeRequest&)> observer;
  std::deque<ForgeAnswer> queued;
  std::vector<fake_forge_detail::RouteState> routes;  // newest last
  std::string github_token;
  std::vector<GithubRepo> github_repositories;
  std::optional<std::uint64_t> github_total;
  std::string gitlab_token;
  std::vector<GitlabProject> gitlab_projects;

  std::string origin() const { return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port); }

  // The answer to a request, which is recorded first (called under the mutex).
  ForgeAnswer choose(const ForgeRequest& request) {
    requests.push_back(request);
    if (!queued.empty()) {
      ForgeAnswer answer = std::move(queued.front());
      queued.pop_front();
      return answer;
    }
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (!fake_forge_detail::route_matches(it->route, request)) continue;
      if (it->route.handler) return it->route.handler(request);
      const std::size_t index = std::min(it->used, it->route.answers.size() - 1);
      ++it->used;
      return it->route.answers[index];
    }
    return answer(request);
  }

  static HeaderList github_rate_headers(bool search, std::size_t used) {
    const long reset = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    const int limit = search ? 30 : 5000;
    return {{"X-RateLimit-Limit", std::to_string(limit)},
            {"X-RateLimit-Remaining", std::to_string(limit - static_cast<int>(used))},
            {"X-RateLimit-Reset", std::to_string(reset)},
            {"X-RateLimit-Used", std::to_string(used)},
            {"X-RateLimit-Resource", search ? "search" : "core"}};
  }

  static boost::json::object github_item(const std::string& host_origin, const GithubRepo& repo, std::size_t id) {
    const std::string full = repo.owner + "/" + repo.name;
    return boost::json::object{
        {"id", id},
        {"node_id", "R_kgDO" + std::to_string(id)},
        {"name", repo.name},
        {"full_name", full},
        {"private", repo.is_private},
        {"owner", boost::json::object{{"login", repo.owner}, {"id", id * 7}, {"type", "User"}, {"site_admin", false}}},
        {"html_url", host_origin + "/" + full},
        {"description", nullptr},
        {"fork", false},
        {"url", host_origin + "/api/v3/repos/" + full},
        {"clone_url", host_origin + "/" + full + ".git"},
        {"default_branch", "main"},
        {"visibility", repo.is_private ? "private" : "public"},
        {"updated_at", "2024-05-01T10:00:00Z"},
    };
  }

  // The forge's own answer to a request (called under the mutex).
  ForgeAnswer answer(const ForgeRequest& request) const {
    namespace d = fake_forge_detail;
    if (request.path == "/api/v4/projects") return gitlab_projects_answer(request);
    std::string path = request.path;
    std::string prefix;
    if (path.starts_with("/api/v3/")) {
      prefix = "/api/v3";
      path = path.substr(7);
    }
    if (path == "/user/repos" || path == "/search/repositories") {
      if (request.header("authorization") != "Bearer " + github_token || github_token.empty())
        return {401, {{"Content-Type", "application/json"}},
                R"({"message":"Bad credentials","documentation_url":"https://docs.github.com/rest"})"};
      return path == "/user/repos" ? github_list(request, prefix) : github_search(request);
    }
    return {404, {{"Content-Type", "application/json"}}, R"({"message":"Not Found"})"};
  }

  ForgeAnswer github_list(const ForgeRequest& request, const std::string& prefix) const {
    namespace d = fake_forge_detail;
    const std::size_t per_page = std::stoul(d::parameter(request, "per_page", "30"));
    const std::size_t page = std::stoul(d::parameter(request, "page", "1"));
    const std::size_t pages = std::max<std::size_t>(1, (github_repositories.size() + per_page - 1) / per_page);
    boost::json::array items;
    for (std::size_t i = (page - 1) * per_page; i < std::min(github_repositories.size(), page * per_page); ++i)
      items.push_back(github_item(origin(), github_repositories[i], i + 1));
    HeaderList headers = github_rate_headers(false, requests.size());
    headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    const auto link = [&](std::size_t to, std::string_view rel) {
      return fmt::format(R"(<{}{}/user/repos?per_page={}&page={}&sort=updated&direction=desc>; rel="{}")", origin(),
                         prefix, per_page, to, rel);
    };
    std::vector<std::string> links;
    if (page > 1) links.push_back(link(page - 1, "prev"));
    if (page < pages) links.push_back(link(page + 1, "next"));
    if (page < pages) links.push_back(link(pages, "last"));
    if (page > 1) links.push_back(link(1, "first"));
    if (!links.empty()) {
      std::string all;
      for (const auto& l : links) all += (all.empty() ? "" : ", ") + l;
      headers.emplace_back("Link", all);
    }
    return {200, std::move(headers), boost::json::serialize(items)};
  }

  ForgeAnswer github_search(const ForgeRequest& request) const {
    namespace d = fake_forge_detail;
    const std::size_t per_page = std::stoul(d::parameter(request, "per_page", "30"));
    const std::size_t page = std::stoul(d::parameter(request, "page", "1"));
    if ((page - 1) * per_page >= 1000)
      return {422, {{"Content-Type", "application/json"}},
              R"({"message":"Only the first 1000 search results are available","documentation_url":"https://docs.github.com/v3/search/"})"};
    std::vector<std::size_t> matches;
    const auto terms = d::search_terms(d::parameter(request, "q", ""));
    for (std::size_t i = 0; i < github_repositories.size(); ++i) {
      const GithubRepo& repo = github_repositories[i];
      bool match = true;
      for (const std::string& term : terms) {
        if (term.starts_with("word:")) {
          match = match && d::contains_nocase(repo.name, term.substr(5));
        } else if (term.starts_with("user:")) {
          match = match && d::lower(repo.owner) == d::lower(term.substr(5));
        } else if (term.starts_with("repo:")) {
          match = match && d::lower(repo.owner + "/" + repo.name) == d::lower(term.substr(5));
        }
      }
      if (match) matches.push_back(i);
    }
    boost::json::array items;
    for (std::size_t k = (page - 1) * per_page; k < std::min(matches.size(), page * per_page); ++k) {
      boost::json::object item = github_item(origin(), github_repositories[matches[k]], matches[k] + 1);
      item["score"] = 1.0;
      items.push_back(std::move(item));
    }
    boost::json::object body{{"total_count", github_total.value_or(matches.size())},
                             {"incomplete_results", false},
                             {"items", std::move(items)}};
    HeaderList headers = github_rate_headers(true, requests.size());
    headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return {200, std::move(headers), boost::json::serialize(body)};
  }

  ForgeAnswer gitlab_projects_answer(const ForgeRequest& request) const {
    namespace d = fake_forge_detail;
    if (request.header("private-token") != gitlab_token || gitlab_token.empty())
      return {401, {{"Content-Type", "application/json"}}, R"({"message":"401 Unauthorized"})"};
    const std::size_t per_page = std::stoul(d::parameter(request, "per_page", "20"));
    const std::size_t page = std::stoul(d::parameter(request, "page", "1"));
    const std::string search = d::parameter(request, "search", "");
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < gitlab_projects.size(); ++i)
      if (search.empty() || d::contains_nocase(gitlab_projects[i].path_with_namespace, search)) matches.push_back(i);
    const std::size_t pages = std::max<std::size_t>(1, (matches.size() + per_page - 1) / per_page);
    boost::json::array items;
    for (std::size_t k = (page - 1) * per_page; k < std::min(matches.size(), page * per_page); ++k) {
      const GitlabProject& project = gitlab_projects[matches[k]];
      const std::string& full = project.path_with_namespace;
      const auto slash = full.rfind('/');
      const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
      const std::string space = slash == std::string::npos ? "" : full.substr(0, slash);
      boost::json::object item{
          {"id", matches[k] + 100},
          {"name", name},
          {"path", name},
          {"path_with_namespace", full},
          {"name_with_namespace", full},
          {"namespace", boost::json::object{{"id", 9}, {"path", space}, {"kind", "group"}, {"full_path", space}}},
          {"http_url_to_repo", origin() + "/" + full + ".git"},
          {"web_url", origin() + "/" + full},
          {"last_activity_at", "2024-05-01T10:00:00.000Z"},
      };
      if (project.visibility) item["visibility"] = *project.visibility;
      items.push_back(std::move(item));
    }
    const std::string next = page < pages ? std::to_string(page + 1) : "";
    HeaderList headers{
        {"Content-Type", "application/json"},
        {"X-Page", std::to_string(page)},
        {"X-Per-Page", std::to_string(per_page)},
        {"X-Total", std::to_string(matches.size())},
        {"X-Total-Pages", std::to_string(pages)},
        {"X-Next-Page", next},
        {"X-Prev-Page", page > 1 ? std::to_string(page - 1) : ""},
        {"RateLimit-Limit", "2000"},
        {"RateLimit-Remaining", "1999"},
    };
    return {200, std::move(headers), boost::json::serialize(items)};
  }

  static void close_stream(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  static void close_stream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
    close_stream(stream.next_layer());
  }

  // The status line and headers of an answer written by hand, with the whole body's length.
  static std::string head_of(const ForgeAnswer& answer) {
    namespace d = fake_forge_detail;
    std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\n", answer.status,
        std::string_view(d::beast_http::obsolete_reason(static_cast<d::beast_http::status>(answer.status))));
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
    return head;
  }

  template <class Stream>
  boost::asio::awaitable<void> exchange(Stream& stream) {
    namespace d = fake_forge_detail;
    namespace asio = boost::asio;
    boost::beast::flat_buffer buffer;
    for (;;) {
      d::RecordingParser parser;
      parser.body_limit(std::uint64_t{256} * 1024 * 1024);
      boost::system::error_code ec;
      co_await d::beast_http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const bool keep_alive = parser.keep_alive();
      ForgeRequest request = std::move(parser.request);

      ForgeAnswer answer;
      std::function<void(const ForgeRequest&)> observe;
      {
        std::lock_guard lock(mutex);
        answer = choose(request);
        observe = observer;
      }
      if (observe) observe(request);
      if (answer.close_without_answer) {
        close_stream(stream);
        co_return;
      }
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), answer.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (answer.stall_in_body || answer.cut_body) {
        const std::string head = head_of(answer) + answer.body.substr(0, answer.body.size() / 2);
        co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        if (answer.cut_body) {
          close_stream(stream);
          co_return;
        }
        asio::steady_timer never(stream.get_executor(), std::chrono::hours(1));
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (answer.drip) {
        const std::string head = head_of(answer);
        co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        const std::size_t step = std::max<std::size_t>(1, answer.drip->bytes);
        for (std::size_t at = 0; !ec && at < answer.body.size(); at += step) {
          asio::steady_timer pause(stream.get_executor(), answer.drip->every);
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          co_await asio::async_write(stream, asio::buffer(answer.body.data() + at, std::min(step, answer.body.size() - at)),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec || !keep_alive) co_return;
        continue;
      }
      d::beast_http::response<d::beast_http::string_body> response;
      response.version(11);
      response.result(static_cast<unsigned>(answer.status));
      for (const auto& [name, value] : answer.headers) response.insert(name, value);
      response.body() = answer.body;
      response.keep_alive(keep_alive);
      if (answer.status / 100 == 1 || answer.status == 204 || answer.status == 304)
        response.content_length(answer.body.size());  // sent as given: a fault a test may want
      else
        response.prepare_payload();
      co_await d::beast_http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) co_return;
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    try {
      if (!tls) {
        co_await exchange(socket);
        co_return;
      }
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls);
      boost::system::error_code ec;
      co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;  // a client that does not trust the test CA, or a plain-HTTP client
      co_await exchange(stream);
    } catch (const std::exception&) {
      // A broken exchange ends its connection, never the test.
    }
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      // An answer goes out in several writes (header, body): without this, Nagle's algorithm and
      // the client's delayed acknowledgement hold every second write for 40 ms.
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      boost::asio::co_spawn(io, serve(std::move(socket)), boost::asio::detached);
    }
  }

  void start() {
    using boost::asio::ip::tcp;
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
    thread = std::thread([this] { io.run(); });
  }
};

FakeForge::FakeForge() : state_(std::make_shared<State>()) { state_->start(); }

FakeForge::FakeForge(Tls tls) : state_(std::make_shared<State>()) {
  namespace d = fake_forge_detail;
  const d::TestPki pki = d::make_pki(tls.names);
  state_->scratch.emplace();
  state_->ca_file = (state_->scratch->path() / "ca.pem").string();
  std::ofstream(state_->ca_file, std::ios::binary) << pki.ca_pem;
  state_->tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  state_->tls->use_certificate_chain(boost::asio::buffer(pki.server_cert_pem));
  state_->tls->use_private_key(boost::asio::buffer(pki.server_key_pem), boost::asio::ssl::context::pem);
  state_->start();
}

FakeForge::~FakeForge() {
  state_->io.stop();
  state_->thread.join();
}

std::string FakeForge::origin() const { return state_->origin(); }

unsigned short FakeForge::port() const { return state_->port; }

std::string FakeForge::ca_file() const { return state_->ca_file; }

std::string FakeForge::connect_to(std::string_view name) const {
  return fmt::format("{}:443:127.0.0.1:{}", name, state_->port);
}

void FakeForge::github_account(std::string token, std::vector<GithubRepo> repositories) {
  std::lock_guard lock(state_->mutex);
  state_->github_token = std::move(token);
  state_->github_repositories = std::move(repositories);
}

void FakeForge::github_reported_total(std::uint64_t total) {
  std::lock_guard lock(state_->mutex);
  state_->github_total = total;
}

void FakeForge::gitlab_account(std::string token, std::vector<GitlabProject> projects) {
  std::lock_guard lock(state_->mutex);
  state_->gitlab_token = std::move(token);
  state_->gitlab_projects = std::move(projects);
}

void FakeForge::answer_next(ForgeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(answer));
}

void FakeForge::route(ForgeRoute route) {
  if (!route.handler && route.answers.empty()) throw std::invalid_argument("a fake forge route needs an answer");
  std::lock_guard lock(state_->mutex);
  state_->routes.push_back({std::move(route), 0});
}

void FakeForge::clear_routes() {
  std::lock_guard lock(state_->mutex);
  state_->routes.clear();
}

void FakeForge::scenario(std::string_view json_text) {
  for (auto& route : fake_forge_detail::read_scenario(json_text)) this->route(std::move(route));
}

std::vector<ForgeRequest> FakeForge::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void FakeForge::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

std::size_t FakeForge::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

void FakeForge::on_request(std::function<void(const ForgeRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

unsigned short FakeForge::closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  ::close(s);
  return ntohs(address.sin_port);
}

}  // namespace test_support