#include "forge/github.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "forge/transport.hpp"
#include "http/client.hpp"

namespace forge::github {

namespace json = boost::json;

namespace {

const json::value* at(const json::value& value, std::string_view pointer) {
  std::error_code ignored;
  return value.find_pointer(pointer, ignored);
}

const json::string* string_at(const json::value& value, std::string_view pointer) {
  const json::value* found = at(value, pointer);
  return found != nullptr ? found->if_string() : nullptr;
}

}  // namespace

// ---- Addresses ----

std::string api_url(const Settings& settings, std::string_view host) {
  if (host == settings.github_web_host) return origin(settings, settings.github_api_host) + "/graphql";
  return origin(settings, host) + "/api/graphql";
}

std::string rest_url(const Settings& settings, std::string_view host) {
  if (host == settings.github_web_host) return origin(settings, settings.github_api_host);
  return origin(settings, host) + "/api/v3";
}

// ---- GraphQL ----

std::optional<ForgeError> graphql_error(const json::value& answer, std::string_view host) {
  const json::object* object = answer.if_object();
  if (object == nullptr) return std::nullopt;
  const json::value* errors = object->if_contains("errors");
  if (errors == nullptr || !errors->is_array() || errors->get_array().empty()) return std::nullopt;
  const json::object* first = errors->get_array().front().if_object();
  if (first == nullptr) return std::nullopt;
  const json::value* message = first->if_contains("message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return ForgeError::message_text(std::string(host) + ": " + std::string(message->get_string()));
}

std::expected<json::value, ForgeError> query_at(const http::Client& client, std::string_view endpoint,
                                                std::string_view host, std::string_view token,
                                                std::string_view query_text, json::value variables) {
  json::object body;
  body["query"] = query_text;
  body["variables"] = std::move(variables);
  http::Request request{
      .method = http::Method::post,
      .url = std::string(endpoint),
      .headers = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}},
      .body = json::serialize(body),
  };
  auto answer = send_json(client, std::move(request), host);
  if (!answer) return answer;
  if (auto error = graphql_error(*answer, host)) return std::unexpected(std::move(*error));
  return answer;
}

std::expected<json::value, ForgeError> query(const http::Client& client, const Settings& settings,
                                             std::string_view host, std::string_view token,
                                             std::string_view query_text, json::value variables) {
  return query_at(client, api_url(settings, host), host, token, query_text, std::move(variables));
}

json::object pull_request_variables(const model::ForgeRemote& remote, std::uint64_t number) {
  json::object variables;
  variables["owner"] = remote.owner;
  variables["name"] = remote.name;
  variables["number"] = number;
  return variables;
}

// ---- Connections ----

std::string_view Connection::field(Kind kind) {
  switch (kind) {
    case comments:
      return "comments";
    case reviews:
      return "reviews";
    case review_threads:
      return "reviewThreads";
  }
  return "comments";
}

std::string_view Connection::node_fields(Kind kind) {
  switch (kind) {
    case comments:
      return comment_fields;
    case reviews:
      return review_fields;
    case review_threads:
      return review_thread_fields;
  }
  return comment_fields;
}

std::string Connection::query(Kind kind) {
  std::string text =
      "query($owner: String!, $name: String!, $number: Int!, $after: String) { repository(owner: $owner, name: "
      "$name) { pullRequest(number: $number) { ";
  text += field(kind);
  text += "(first: 100, after: $after) { ";
  text += page_info;
  text += " nodes { ";
  text += node_fields(kind);
  text += " } } } } }";
  return text;
}

std::optional<Page> parse_page(const json::value& answer, std::string_view pointer) {
  const json::value* found = at(answer, pointer);
  if (found == nullptr || !found->is_object()) return std::nullopt;
  const json::value* nodes = found->get_object().if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array()) return std::nullopt;
  Page page{.nodes = nodes->get_array()};
  if (const json::value* next = at(*found, "/pageInfo/hasNextPage"); next != nullptr && next->is_bool()) {
    page.has_next_page = next->get_bool();
  }
  if (const json::string* cursor = string_at(*found, "/pageInfo/endCursor")) page.end_cursor = std::string(*cursor);
  return page;
}

std::expected<Collected, ForgeError> fetch_connection(const http::Client& client, const Settings& settings,
                                                      const model::ForgeRemote& remote, std::string_view token,
                                                      std::uint64_t number, Connection::Kind kind) {
  const std::string text = Connection::query(kind);
  const std::string pointer = "/data/repository/pullRequest/" + std::string(Connection::field(kind));
  Collected collected;
  std::optional<std::string> cursor;
  for (int request = 0; request < max_connection_pages; ++request) {
    json::object variables = pull_request_variables(remote, number);
    variables["after"] = cursor ? json::value(*cursor) : json::value(nullptr);
    auto answer = query(client, settings, remote.host, token, text, std::move(variables));
    if (!answer) {
      // A refused token is never absorbed: the user must add the account again.
      if (answer.error().kind() == ForgeError::Kind::TokenRefused || collected.nodes.empty()) {
        return std::unexpected(std::move(answer.error()));
      }
      collected.complete = false;
      return collected;
    }
    auto page = parse_page(*answer, pointer);
    if (!page) {
      return std::unexpected(
          ForgeError::bad_response(remote.host, "no " + std::string(Connection::field(kind)) + " list"));
    }
    for (json::value& node : page->nodes) collected.nodes.push_back(std::move(node));
    if (!page->has_next_page) {
      collected.complete = true;
      return collected;
    }
    if (!page->end_cursor) return collected;
    cursor = std::move(page->end_cursor);
  }
  return collected;  // the page budget is spent: incomplete
}

// ---- Head of a pull request ----

std::expected<Head, ForgeError> pull_request_head(const http::Client& client, const Settings& settings,
                                                  const model::ForgeRemote& remote, std::string_view token,
                                                  std::uint64_t number) {
  auto answer = query(client, settings, remote.host, token, head_query, pull_request_variables(remote, number));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::value* pull_request = at(*answer, "/data/repository/pullRequest");
  const json::string* oid = pull_request != nullptr ? string_at(*pull_request, "/headRefOid") : nullptr;
  if (pull_request == nullptr || !pull_request->is_object() || oid == nullptr) {
    return std::unexpected(ForgeError::bad_response(remote.host, "no pull request"));
  }
  const json::string* owner = string_at(*pull_request, "/headRepository/owner/login");
  const json::string* name = string_at(*pull_request, "/headRepository/name");
  if (owner == nullptr || name == nullptr) {
    return std::unexpected(
        ForgeError::invalid("The repository this pull request comes from is no longer available."));
  }
  // The head goes into the addresses of file and tree reads.
  if (auto checked = check_oid(*oid); !checked) return std::unexpected(std::move(checked.error()));
  return Head{std::string(*oid), std::string(*owner), std::string(*name)};
}

// ---- Reader helpers ----

std::string text(const json::value& object, std::string_view key) {
  const json::object* fields = object.if_object();
  if (fields == nullptr) return {};
  const json::value* value = fields->if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->get_string());
}

std::optional<std::uint32_t> count(const json::value& object, std::string_view key) {
  const json::object* fields = object.if_object();
  if (fields == nullptr) return std::nullopt;
  const json::value* value = fields->if_contains(key);
  if (value == nullptr) return std::nullopt;
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  if (const std::int64_t* signed_value = value->if_int64()) {
    if (*signed_value < 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(*signed_value), most));
  }
  if (const std::uint64_t* unsigned_value = value->if_uint64()) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*unsigned_value, most));
  }
  return std::nullopt;
}

std::optional<std::string> author(const json::value& node) {
  const json::string* login = string_at(node, "/author/login");
  if (login == nullptr) return std::nullopt;
  return std::string(*login);
}

std::optional<std::string> author_avatar(const json::value& node) {
  return link(at(node, "/author/avatarUrl"), forge_links);
}

}  // namespace forge::github
