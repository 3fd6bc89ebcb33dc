// Whose token it is: the one question asked of a forge before an account is stored or refreshed.

#include <array>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "forge/accounts.hpp"
#include "forge/github.hpp"
#include "forge/gitlab.hpp"
#include "forge/transport.hpp"
#include "http/client.hpp"

namespace forge {

namespace {

// Asks only for the token owner's login, which read_viewer_login takes from "/data/viewer/login".
constexpr std::string_view viewer_query = "query { viewer { login } }";

// GitHub takes two requests. The GraphQL viewer query must succeed and give a login, or its error
// ends the call. The REST user record after it only adds the e-mail.
std::expected<Identity, ForgeError> github_identity(const http::Client& client, const Settings& settings,
                                                    std::string_view host, std::string_view token) {
  auto answer = github::query(client, settings, host, token, viewer_query, boost::json::object());
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto login = read_viewer_login(*answer, host);
  if (!login) return std::unexpected(std::move(login.error()));

  // The address is a courtesy: a user record that cannot be had leaves it out.
  http::Request request{.url = github::rest_url(settings, host) + "/user"};
  // This request is built by hand rather than through github::query, so the token is set here as a
  // Bearer header.
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  auto user = send_json(client, std::move(request), host);
  // A failed user read still gives the identity, with no e-mail; that error is dropped.
  return Identity{std::move(*login), user ? read_github_email(*user) : std::nullopt};
}

// On GitLab one REST read of /user gives both the username and the e-mail.
std::expected<Identity, ForgeError> gitlab_identity(const http::Client& client, const Settings& settings,
                                                    std::string_view host, std::string_view token) {
  auto user = gitlab::get(client, gitlab::api_base(settings, host) + "/user", host, token);
  if (!user) return std::unexpected(std::move(user.error()));
  return read_gitlab_user(*user, host);
}

}  // namespace

std::expected<std::string, ForgeError> read_viewer_login(const boost::json::value& answer, std::string_view host) {
  boost::system::error_code missing;
  // find_pointer reports a missing path through `missing` rather than by throwing. A login that is
  // not a string is refused like a missing one.
  const auto* login = answer.find_pointer("/data/viewer/login", missing);
  if (login == nullptr || !login->is_string())
    return std::unexpected(ForgeError::bad_response(std::string(host), "no viewer login"));
  return std::string(login->get_string());
}

std::optional<std::string> read_github_email(const boost::json::value& user) {
  static constexpr std::array<std::string_view, 1> keys = {"email"};
  return user_email(user, keys);
}

std::expected<Identity, ForgeError> read_gitlab_user(const boost::json::value& answer, std::string_view host) {
  // The username must be a string. The e-mail may be missing, and user_email reads it from these
  // two members.
  static constexpr std::array<std::string_view, 2> keys = {"email", "public_email"};
  const auto* object = answer.if_object();
  const auto* username = object != nullptr ? object->if_contains("username") : nullptr;
  if (username == nullptr || !username->is_string())
    return std::unexpected(ForgeError::bad_response(std::string(host), "no username"));
  return Identity{std::string(username->get_string()), user_email(answer, keys)};
}

std::expected<Identity, ForgeError> identity(const http::Client& client, const Settings& settings,
                                             std::string_view host, std::string_view token, model::ForgeKind kind) {
  // A token that check_token refuses ends the call before any request is sent.
  if (auto checked = check_token(token); !checked) return std::unexpected(std::move(checked.error()));
  switch (kind) {
    case model::ForgeKind::github:
      return github_identity(client, settings, host, token);
    case model::ForgeKind::gitlab:
      return gitlab_identity(client, settings, host, token);
  }
  // Reached only for a kind value outside the two listed enumerators.
  return std::unexpected(ForgeError::invalid("The forge is not known."));
}

}  // namespace forge
