#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace http {

std::string Error::message() const {
  switch (kind) {
    case Kind::InvalidUrl:
      return fmt::format("The address is not valid: {}.", detail);
    case Kind::Connect:
      return fmt::format("Could not connect: {}.", detail);
    case Kind::TimedOut:
      return "The server did not answer in time.";
    case Kind::TooLarge:
      return "The server's answer is too large.";
    case Kind::Transfer:
      return fmt::format("The request failed: {}.", detail);
  }
  return "The request failed.";
}

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body.bytes.size() + n > body.limit) {
    body.too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body.bytes.append(data, n);
  return n;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// One header line of the answer. A status line starts the fields anew, so that only those of the
// last answer remain (an informational 1xx answer may come first).
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& headers = *static_cast<Headers*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // the blank line, or no field
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return Error::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::TimedOut;
    default:
      return Error::Kind::Transfer;
  }
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

Client::Client(ClientOptions options) : options_(std::move(options)) { global_init_once(); }

std::expected<Response, Error> Client::get(std::string_view url, const Headers& headers) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{Error::Kind::Transfer, "libcurl could not start a request"});
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : headers) {
    curl_slist* grown = curl_slist_append(list.get(), fmt::format("{}: {}", name, value).c_str());
    if (grown == nullptr) return std::unexpected(Error{Error::Kind::Transfer, "out of memory"});
    list.release();
    list.reset(grown);
  }

  Body body;
  body.limit = options_.max_body_bytes;
  Headers answer_headers;
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string address(url);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // whatever this libcurl can decode
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer_headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (body.too_large) return std::unexpected(Error{Error::Kind::TooLarge, {}, status, std::move(answer_headers)});
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return std::unexpected(Error{kind_of(code), std::move(detail), status, status != 0 ? std::move(answer_headers) : Headers{}});
  }
  Response response;
  response.status = status;
  response.headers = std::move(answer_headers);
  response.body = std::move(body.bytes);
  return response;
}

}  // namespace http

namespace http {
// Placeholder until the request form lands.
std::expected<Response, Error> Client::send(const Request& request) const { return get(request.url, request.headers); }
}  // namespace http
