#pragma once

// The server of support/fake_forge.hpp. Include it from exactly one source file of a test binary.

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/fake_forge.hpp"

namespace test_support {

namespace fake_forge_detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

// Each char goes through unsigned char before std::tolower, since passing a negative char value to
// tolower is undefined.
inline std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Decodes form style: '+' becomes a space and "%XX" becomes that byte, so "a%2Fb+c" gives "a/b c".
// A '%' followed by non-hex text makes std::stoi throw std::invalid_argument.
inline std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on '&' and then at the first '=' of each pair, decoding both sides: "a=1&b&c=x%3Dy" gives
// (a,1), (b,""), (c,"x=y"). An empty query gives an empty list, and "a&&b" yields a pair with an
// empty name.
inline HeaderList parse_query(std::string_view query) {
  HeaderList out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The first parameter of that name wins. Callers pass the result to std::stoul, so a non-numeric
// "page" or "per_page" throws.
inline std::string parameter(const ForgeRequest& request, std::string_view name, std::string fallback) {
  for (const auto& [key, value] : request.query_parameters)
    if (key == name) return value;
  return fallback;
}

// Compares lower-cased copies, so any needle case matches; an empty needle matches every haystack.
inline bool contains_nocase(std::string_view haystack, std::string_view needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// The words of a GitHub search text: quoted words unescaped, qualifiers as they stand.
inline std::vector<std::string> search_terms(std::string_view q) {
  // Example: `"my \"x\"" user:Ann` gives `word:my "x"` and `user:Ann`. Only quoted text gets the
  // "word:" prefix; unquoted words are kept as they stand.
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < q.size()) {
    if (q[i] == ' ') {
      ++i;
      continue;
    }
    std::string term;
    if (q[i] == '"') {
      for (++i; i < q.size() && q[i] != '"'; ++i) {
        if (q[i] == '\\' && i + 1 < q.size()) ++i;
        term += q[i];
      }
      // Steps past the closing quote; when the quote is missing, i ends past the end and the outer
      // loop stops.
      ++i;
      terms.push_back("word:" + term);
    } else {
      for (; i < q.size() && q[i] != ' '; ++i) term += q[i];
      terms.push_back(term);
    }
  }
  return terms;
}

}  // namespace fake_forge_detail

// A linear search that returns the first header of that name. `serve` stores names lower-cased, so
// callers must pass a lower-case name.
std::string ForgeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

struct FakeForge::State {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  // Set once in the constructor, before the server thread starts, and read without the mutex
  // afterwards.
  unsigned short port = 0;

  // Guards every field below it, which both the test thread and the server thread touch.
  mutable std::mutex mutex;
  std::vector<ForgeRequest> requests;
  std::deque<ForgeAnswer> queued;
  std::string github_token;
  std::vector<GithubRepo> github_repositories;
  std::optional<std::uint64_t> github_total;
  std::string gitlab_token;
  std::vector<GitlabProject> gitlab_projects;

  // This State serves plain HTTP only, so the origin is always "http".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Search uses a limit of 30 and everything else 5000; Remaining is the limit minus `used`, and
  // Reset is an hour from now in epoch seconds. Example: a search with 3 recorded requests gives
  // Remaining 27 and Used 3.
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

  // `id` also forms node_id and the owner's id (id * 7); the URLs hang off `host_origin`, and
  // updated_at is fixed.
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
    // The GitLab path is matched exactly and checked before any GitHub path.
    if (request.path == "/api/v4/projects") return gitlab_projects_answer(request);
    std::string path = request.path;
    std::string prefix;
    // Drops "/api/v3" (7 characters) so that "/api/v3/user/repos" and "/user/repos" share one
    // handler, and keeps the prefix for the Link URLs.
    if (path.starts_with("/api/v3/")) {
      prefix = "/api/v3";
      path = path.substr(7);
    }
    if (path == "/user/repos" || path == "/search/repositories") {
      // Requires exactly "Bearer <token>". While no GitHub token is set, every list or search
      // request gets 401.
      if (request.header("authorization") != "Bearer " + github_token || github_token.empty())
        return {401, {{"Content-Type", "application/json"}},
                R"({"message":"Bad credentials","documentation_url":"https://docs.github.com/rest"})"};
      return path == "/user/repos" ? github_list(request, prefix) : github_search(request);
    }
    return {404, {{"Content-Type", "application/json"}}, R"({"message":"Not Found"})"};
  }

  ForgeAnswer github_list(const ForgeRequest& request, const std::string& prefix) const {
    namespace d = fake_forge_detail;
    // Defaults to 30 per page and page 1.
    const std::size_t per_page = std::stoul(d::parameter(request, "per_page", "30"));
    const std::size_t page = std::stoul(d::parameter(request, "page", "1"));
    // Always at least one page, even with no repositories; 45 repositories at 20 per page give 3.
    const std::size_t pages = std::max<std::size_t>(1, (github_repositories.size() + per_page - 1) / per_page);
    boost::json::array items;
    // Ids are the 1-based position in the whole list, so they stay the same across pages. A page
    // past the end gives an empty array.
    for (std::size_t i = (page - 1) * per_page; i < std::min(github_repositories.size(), page * per_page); ++i)
      items.push_back(github_item(origin(), github_repositories[i], i + 1));
    // `used` counts every recorded request, including this one, because `serve` records a request
    // before answering it.
    HeaderList headers = github_rate_headers(false, requests.size());
    headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    // Each Link URL carries sort=updated&direction=desc, whatever the request's own query asked
    // for.
    const auto link = [&](std::size_t to, std::string_view rel) {
      return fmt::format(R"(<{}{}/user/repos?per_page={}&page={}&sort=updated&direction=desc>; rel="{}")", origin(),
                         prefix, per_page, to, rel);
    };
    std::vector<std::string> links;
    // Written in the order prev, next, last, first. Page 2 of 3 gives prev=1, next=3, last=3 and
    // first=1; a single page gives no Link header.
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
    // The offset is checked before any matching: at 30 per page, page 34 (offset 990) is answered,
    // while page 35 (offset 1020) gets 422.
    if ((page - 1) * per_page >= 1000)
      return {422, {{"Content-Type", "application/json"}},
              R"({"message":"Only the first 1000 search results are available","documentation_url":"https://docs.github.com/v3/search/"})"};
    std::vector<std::size_t> matches;
    const auto terms = d::search_terms(d::parameter(request, "q", ""));
    for (std::size_t i = 0; i < github_repositories.size(); ++i) {
      const GithubRepo& repo = github_repositories[i];
      bool match = true;
      // Every term must hold (AND). A term without a "word:", "user:" or "repo:" prefix is
      // ignored, so an unquoted plain word matches every repository.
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
      // Uses the repository's position in the full list, so a search result carries the same id as
      // in the listing.
      boost::json::object item = github_item(origin(), github_repositories[matches[k]], matches[k] + 1);
      item["score"] = 1.0;
      items.push_back(std::move(item));
    }
    // `github_reported_total`, when set, replaces only total_count; the items are still the real
    // matches of the page.
    boost::json::object body{{"total_count", github_total.value_or(matches.size())},
                             {"incomplete_results", false},
                             {"items", std::move(items)}};
    HeaderList headers = github_rate_headers(true, requests.size());
    headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return {200, std::move(headers), boost::json::serialize(body)};
  }

  ForgeAnswer gitlab_projects_answer(const ForgeRequest& request) const {
    namespace d = fake_forge_detail;
    // The lookup uses "private-token" because header names are stored lower-cased; with no GitLab
    // token set, every request gets 401.
    if (request.header("private-token") != gitlab_token || gitlab_token.empty())
      return {401, {{"Content-Type", "application/json"}}, R"({"message":"401 Unauthorized"})"};
    // GitLab's paging defaults to 20 per page here.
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
      // Splits at the last slash: "grp/sub/app" gives name "app" and namespace "grp/sub", and a
      // path without a slash gets an empty namespace.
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
      // When the visibility is nullopt, the key is left out rather than sent as null.
      if (project.visibility) item["visibility"] = *project.visibility;
      items.push_back(std::move(item));
    }
    // An empty X-Next-Page (and X-Prev-Page) is how the last (and first) page is signalled.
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

  // Serves one connection: a loop of read, record, answer, for as long as the client keeps the
  // connection alive.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace d = fake_forge_detail;
    boost::beast::flat_buffer buffer;
    for (;;) {
      d::beast_http::request<d::beast_http::string_body> raw;
      boost::system::error_code ec;
      co_await d::beast_http::async_read(socket, buffer, raw,
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Any read error, including the client closing the connection, ends this connection's
      // coroutine.
      if (ec) co_return;
      ForgeRequest request;
      request.method = std::string(raw.method_string());
      // Splits at the first '?': the path keeps its percent-escapes, and the raw query is decoded
      // separately into query_parameters.
      const std::string_view target = raw.target();
      const auto question = target.find('?');
      request.path = std::string(target.substr(0, question));
      if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
      request.query_parameters = d::parse_query(request.query);
      // Header names are lower-cased here, which is what `header()` and the token checks rely on.
      for (const auto& field : raw) request.headers.emplace_back(d::lower(field.name_string()), std::string(field.value()));

      ForgeAnswer answer;
      {
        std::lock_guard lock(mutex);
        // The request is recorded before any answer is chosen, so a stalled or delayed answer
        // still leaves its request in `requests()`.
        requests.push_back(request);
        // Queued answers come before the built-in ones, and each request uses up exactly one.
        if (!queued.empty()) {
          answer = std::move(queued.front());
          queued.pop_front();
        } else {
          answer = this->answer(request);
        }
      }
      if (answer.delay.count() > 0) {
        boost::asio::steady_timer timer(socket.get_executor(), answer.delay);
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      if (answer.stall_in_body) {
        // The head is written by hand because Beast would send the whole body. Content-Length
        // promises the full body while only half follows.
        std::string head = fmt::format("HTTP/1.1 {} Stalled\r\n", answer.status);
        for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
        head += answer.body.substr(0, answer.body.size() / 2);
        co_await boost::asio::async_write(socket, boost::asio::buffer(head),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // An hour-long wait keeps the socket open without sending anything more, so the client
        // sees a body that stalls.
        boost::asio::steady_timer never(socket.get_executor(), std::chrono::hours(1));
        co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return;
      }
      d::beast_http::response<d::beast_http::string_body> response;
      response.version(11);
      response.result(static_cast<unsigned>(answer.status));
      for (const auto& [name, value] : answer.headers) response.insert(name, value);
      response.body() = answer.body;
      // Keep-alive mirrors the request, and prepare_payload sets Content-Length from the body.
      response.keep_alive(raw.keep_alive());
      response.prepare_payload();
      co_await d::beast_http::async_write(socket, response, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Loops for the next request on the same socket only when the write succeeded and the
      // request asked for keep-alive.
      if (ec || !raw.keep_alive()) co_return;
    }
  }

  // Each connection runs as its own detached coroutine on the same io_context, so every connection
  // is served on the one server thread. An accept error ends the loop.
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io, serve(std::move(socket)), boost::asio::detached);
    }
  }
};

FakeForge::FakeForge() : state_(std::make_shared<State>()) {
  using boost::asio::ip::tcp;
  // Port 0 lets the OS pick a free port, which is read back once bind has assigned it.
  tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  boost::asio::co_spawn(state_->io, state_->accept_loop(), boost::asio::detached);
  // The lambda holds a raw State pointer; this is sound because the destructor joins the thread
  // before `state_` is released.
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// stop() makes run() return on the server thread, and join waits for it. Coroutines still pending
// are destroyed along with the io_context.
FakeForge::~FakeForge() {
  state_->io.stop();
  state_->thread.join();
}

std::string FakeForge::origin() const { return state_->origin(); }

// Takes the lock because the server thread reads the token and repositories while it answers.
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

// Returns a copy taken under the lock, so a test can inspect it while the server keeps recording.
std::vector<ForgeRequest> FakeForge::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace test_support
