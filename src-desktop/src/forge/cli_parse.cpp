// Reading what `gh` prints: its status answer, the one-time code and the address of a sign-in.

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "forge/accounts.hpp"
#include "forge/cli.hpp"

namespace forge::cli {

namespace {

// Only the six ASCII whitespace characters count, so parse_url splits words on exactly these, and
// bytes outside ASCII never end a word.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lower-case letters are not code characters, so "abcd-1234" is never taken as a code.
bool code_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

bool token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// A code is exactly nine characters: four code characters, a hyphen at index 4, and four more.
// "AB12-CD34" passes; "AB12-CD3" fails on size and "AB12CD345" fails on the missing hyphen.
bool is_code(std::string_view token) {
  if (token.size() != 9 || token[4] != '-') return false;
  return std::all_of(token.begin(), token.begin() + 4, code_char) &&
         std::all_of(token.begin() + 5, token.end(), code_char);
}

}  // namespace

// Output that does not parse, is an empty object or has no "hosts" object is Unreadable. A host
// with no entries is SignedOut instead, because the answer was read and simply lists no account.
ParsedStatus parse_status(std::string_view host, std::string_view output) {
  boost::system::error_code error;
  const boost::json::value answer = boost::json::parse(output, error);
  if (error || !answer.is_object() || answer.get_object().empty()) return Unreadable{};
  const auto* hosts = answer.get_object().if_contains("hosts");
  if (hosts == nullptr || !hosts->is_object()) return Unreadable{};

  const auto* entries = hosts->get_object().if_contains(host);
  if (entries == nullptr || !entries->is_array() || entries->get_array().empty()) return model::GitHubCliSignedOut{};
  const boost::json::array& list = entries->get_array();
  auto active = std::find_if(list.begin(), list.end(), [](const boost::json::value& entry) {
    const auto* object = entry.if_object();
    const auto* flag = object != nullptr ? object->if_contains("active") : nullptr;
    return flag != nullptr && flag->is_bool() && flag->get_bool();
  });
  // The first entry whose "active" is the boolean true wins, and the first entry stands in when
  // none is marked. front() is safe because an empty array has already returned.
  const boost::json::value& chosen = active != list.end() ? *active : list.front();

  const auto* object = chosen.if_object();
  const auto* state = object != nullptr ? object->if_contains("state") : nullptr;
  // A check of the token that timed out still counts as signed in.
  if (state == nullptr || !state->is_string() || (state->get_string() != "success" && state->get_string() != "timeout"))
    return model::GitHubCliSignedOut{};
  // A login is shown to the user: one that no GitHub account could have is left out.
  const auto* login = object->if_contains("login");
  if (login != nullptr && login->is_string() && accounts::valid_login(model::ForgeKind::github, login->get_string()))
    return model::GitHubCliSignedIn{std::string(login->get_string())};
  // Still signed in when "login" is missing, not a string or not a valid GitHub login; only the
  // name is dropped.
  return model::GitHubCliSignedIn{};
}

// The lower-case word "code" must appear somewhere in the line. Tokens are runs of letters, digits
// and hyphens, so in "code: 1A2B-3C4D." the token is "1A2B-3C4D". In "x1A2B-3C4D" the run is ten
// characters long and fails is_code.
std::optional<std::string> parse_code(std::string_view line) {
  if (line.find("code") == std::string_view::npos) return std::nullopt;
  std::size_t at = 0;
  while (at < line.size()) {
    if (!token_char(line[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < line.size() && token_char(line[end])) ++end;
    const std::string_view token = line.substr(at, end - at);
    if (is_code(token)) return std::string(token);
    at = end;
  }
  return std::nullopt;
}

std::optional<std::string> parse_url(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    if (ascii_space(line[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < line.size() && !ascii_space(line[end])) ++end;
    const std::string_view word = line.substr(at, end - at);
    if (word.starts_with("https://") || word.starts_with("http://")) return std::string(word);
    at = end;
  }
  return std::nullopt;
}

std::string device_page(std::string_view host, std::optional<std::string_view> address) {
  if (address) {
    auto parsed = boost::urls::parse_uri(*address);
    if (parsed) {
      boost::urls::url url(*parsed);
      url.normalize();
      if (url.scheme() == "https" && url.has_authority() && url.host() == host) return std::string(url.buffer());
    }
  }
  return "https://" + std::string(host) + "/login/device";
}

}  // namespace forge::cli
