#include "http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "os/files.hpp"
#include "os/log.hpp"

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
    case Kind::BadAnswer:
      return "The server's answer could not be read.";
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
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Appends one line to a libcurl list; false when out of memory.
bool append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

}  // namespace

// What the copies of a Client share: the trusted certificates, the routes, and the idle handles
// whose connections a later request reuses.
struct Client::Shared {
  // The extra certificates: either a readable file given to libcurl beside the system's folder of
  // certificates (kept per connection handle, so they are parsed once and not per connection), or,
  // where libcurl knows no such folder, one bundle of the system's file and the extra file.
  std::string extra_ca_file;
  std::string system_ca_path;
  std::string ca_bundle;
  List connect_to;

  std::mutex mutex;
  std::vector<Easy> idle;
  static constexpr std::size_t max_idle = 8;

  Easy take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Easy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return Easy(curl_easy_init());
  }

  void give_back(Easy easy) {
    std::lock_guard lock(mutex);
    if (idle.size() < max_idle) idle.push_back(std::move(easy));
  }
};

namespace {

// The bundle that trusts both the system's store and `extra_file`: libcurl takes one certificate
// file (or blob) at a time, and a blob replaces its default file.
std::string ca_bundle(const std::string& extra_file) {
  const auto log = os::logger("http");
  auto extra = os::read_file(extra_file);
  if (!extra || !*extra) {
    log->warn("the extra certificate file {} could not be read; only the system's certificates are trusted",
              extra_file);
    return {};
  }
  std::string bundle;
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if (version->cainfo != nullptr) {
    if (auto system = os::read_file(version->cainfo); system && *system) bundle = std::move(**system);
  }
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += **extra;
  return bundle;
}

struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool keep_prefix = false;  // Request::truncate
  bool too_large = false;
  bool truncated = false;
  // Request::on_chunk, with the handle that knows the announced length.
  const std::function<void(std::size_t, std::optional<std::uint64_t>)>* on_chunk = nullptr;
  CURL* handle = nullptr;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body.bytes.size() + n > body.limit) {
    if (body.keep_prefix) {
      body.bytes.append(data, body.limit - body.bytes.size());
      body.truncated = true;
    } else {
      body.too_large = true;
    }
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body.bytes.append(data, n);
  if (body.on_chunk != nullptr) {
    curl_off_t announced = -1;
    curl_easy_getinfo(body.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    (*body.on_chunk)(n, announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced))
                                       : std::nullopt);
  }
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load(std::memory_order_relaxed) ? 1 : 0;  // non-zero aborts the transfer
}

// Opens a connection's socket only for an address the request accepts (close-on-exec, like every
// descriptor of the process).
curl_socket_t open_accepted(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto& accept = *static_cast<const std::function<bool(const sockaddr&)>*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !accept(address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

struct AnswerHead {
  Headers headers;
  long status = 0;
  const std::function<bool(long)>* read_body = nullptr;
  bool body_skipped = false;
};

// The status of a status line ("HTTP/1.1 401 Unauthorized", "HTTP/2 200"), or 0.
long status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i)
    status = status * 10 + (line[i] - '0');
  return status;
}

// One header line of the answer. A status line starts the fields anew, so that only those of the
// last answer remain (an informational 1xx answer may come first).
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& head = *static_cast<AnswerHead*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    head.headers.clear();
    head.status = status_of(line);
    return n;
  }
  if (trim_blanks(line).empty()) {
    // The end of the header fields: the body follows, unless the caller does not want it.
    if (head.status >= 200 && head.read_body != nullptr && !(*head.read_body)(head.status)) {
      head.body_skipped = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // no field
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  head.headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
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
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return Error::Kind::BadAnswer;
    default:
      return Error::Kind::Transfer;
  }
}

// Failures that libcurl reports only before it writes a request.
bool before_request(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Whether any byte of the request may have left: libcurl counts the request bytes it wrote, and
// its clock of the time "just before the transfer" starts only once the connection (and the TLS
// handshake) is up. A failure with neither is one before the request.
bool may_have_left(CURL* h, CURLcode code) {
  if (before_request(code)) return false;
  long request_size = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
  if (request_size > 0) return true;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer > 0;
}

bool header_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& field) {
    return field.first.size() == name.size() &&
           std::equal(field.first.begin(), field.first.end(), name.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
           });
  });
}

const char* method_name(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::del:
      return "DELETE";
  }
  return "GET";
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

Client::Client(ClientOptions options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  global_init_once();
  if (!options_.extra_ca_file.empty()) {
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    auto extra = os::read_file(options_.extra_ca_file);
    if (version->capath != nullptr && extra && *extra) {
      shared_->extra_ca_file = options_.extra_ca_file;
      shared_->system_ca_path = version->capath;
    } else {
      shared_->ca_bundle = ca_bundle(options_.extra_ca_file);
    }
  }
  for (const auto& route : options_.connect_to) {
    if (!header_safe(route) || !append(shared_->connect_to, route)) {
      os::logger("http")->warn("a connection route could not be used and is left out");
    }
  }
}

std::expected<Response, Error> Client::get(std::string_view url, const Headers& headers) const {
  return send({.method = Method::get, .url = std::string(url), .headers = headers});
}

std::expected<Response, Error> Client::send(const Request& request) const {
  const auto failure = [](Error::Kind kind, std::string detail) {
    return std::unexpected(Error{.kind = kind, .detail = std::move(detail)});
  };
  List list;
  for (const auto& [name, value] : request.headers) {
    if (!header_safe(name) || !header_safe(value))
      return failure(Error::Kind::Transfer, "a header field holds a line break");
    if (!append(list, fmt::format("{}: {}", name, value))) return failure(Error::Kind::Transfer, "out of memory");
  }
  const bool has_body = request.method != Method::get && (request.method != Method::del || !request.body.empty());
  // libcurl would otherwise add a form type of its own to a body, and wait for a "100 Continue"
  // before a large one.
  if (has_body && !has_header(request.headers, "content-type") && !append(list, "Content-Type:"))
    return failure(Error::Kind::Transfer, "out of memory");
  if (has_body && !append(list, "Expect:")) return failure(Error::Kind::Transfer, "out of memory");

  Easy easy = shared_->take();
  if (!easy) return failure(Error::Kind::Transfer, "libcurl could not start a request");

  Body body;
  body.limit = request.max_body_bytes.value_or(options_.max_body_bytes);
  body.keep_prefix = request.truncate;
  AnswerHead head;
  if (request.read_body) head.read_body = &request.read_body;
  char error_text[CURL_ERROR_SIZE] = {};
  const auto timeout = request.timeout.value_or(options_.timeout);
  CURL* h = easy.get();
  if (request.on_chunk) {
    body.on_chunk = &request.on_chunk;
    body.handle = h;
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  switch (request.method) {
    case Method::get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      break;
    default:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method));
      break;
  }
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const bool fresh = (request.method != Method::get && !request.repeatable) || request.accept_address;
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  if (request.accept_address) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_accepted);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, const_cast<std::function<bool(const sockaddr&)>*>(&request.accept_address));
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!shared_->extra_ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, shared_->extra_ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, shared_->system_ca_path.c_str());
  } else if (!shared_->ca_bundle.empty()) {
    curl_blob blob{shared_->ca_bundle.data(), shared_->ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (shared_->connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, shared_->connect_to.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // whatever this libcurl can decode
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (request.cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel.get()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports an answer that is not HTTP at all (no status line) as an unsupported
  // protocol, the same code as a bad address: the request having been written tells them apart.
  long request_size = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
  const bool not_http = code == CURLE_UNSUPPORTED_PROTOCOL && request_size > 0;
  const bool sent = code == CURLE_OK || not_http || may_have_left(h, code);
  // The handle forgets the options that point into this frame (the headers, the body) before it
  // waits for its next request; its open connections stay.
  curl_easy_reset(h);
  shared_->give_back(std::move(easy));

  Headers& answer_headers = head.headers;
  if (body.too_large) {
    return std::unexpected(
        Error{.kind = Error::Kind::TooLarge, .status = status, .headers = std::move(answer_headers), .sent = true});
  }
  if (code != CURLE_OK && !body.truncated && !head.body_skipped) {
    std::string detail = code == CURLE_ABORTED_BY_CALLBACK ? "the request was cancelled"
                         : error_text[0] != '\0'           ? error_text
                                                           : curl_easy_strerror(code);
    return std::unexpected(Error{.kind = not_http ? Error::Kind::BadAnswer : kind_of(code),
                                 .detail = std::move(detail),
                                 .status = status,
                                 .headers = status != 0 ? std::move(answer_headers) : Headers{},
                                 .sent = sent});
  }
  Response response;
  response.status = status;
  response.headers = std::move(answer_headers);
  response.body = std::move(body.bytes);
  response.truncated = body.truncated;
  return response;
}

}  // namespace http
