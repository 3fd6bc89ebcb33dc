#pragma once

// The REST client of the Jira sites: one authenticated GET per call through the application's
// shared HTTP client (no redirect followed), its answer a JSON value or a JiraError whose text the
// user can act on. No retries, no caching, nothing logged: the Authorization header carries the
// token. A call blocks its thread; commands run it on the blocking pool.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "host/jira/accounts.hpp"
#include "host/jira/error.hpp"
#include "model/jira.hpp"

namespace http {
class Client;
struct Request;
}  // namespace http

namespace host::jira {

// "{base}/rest/api/{3 for Cloud, 2 for Data Center}/{path}".
std::string api_address(std::string_view base_url, model::JiraKind kind, std::string_view path);

// A GET of `address` with the Authorization of the kind: Basic "<email>:<token>" for Cloud (an
// empty user name without e-mail), "Bearer <token>" for Data Center.
http::Request request(model::JiraKind kind, const Credentials& credentials, std::string address);

// Sends the request with "User-Agent" and "Accept" and classifies the answer; `host` names the site
// in errors, `what` names the thing asked for in a 404.
std::expected<boost::json::value, JiraError> send_json(const http::Client& client, http::Request request,
                                                       std::string_view host, std::string_view what);

// The text of a failed status: the site's own message when its JSON body has one.
std::string http_error(std::string_view host, long status, std::string_view body);

}  // namespace host::jira
