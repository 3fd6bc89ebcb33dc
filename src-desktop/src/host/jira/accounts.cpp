/*
 * Keeps Jira accounts as one JSON file per host, data_dir/jira/<host>.json, holding the site,
 * login, email, token and projects. site_url normalizes a site the user typed into a lowercase
 * host and a base URL. save, update_projects and remove change the files under one process-wide
 * mutex. read, stored_all, list, account_hosts and credentials read the files without taking it. A
 * file that is unreadable, not UTF-8 or malformed is skipped as if it were absent.
 */
#include "host/jira/accounts.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/address.hpp"
#include "base/text.hpp"
#include "git/error.hpp"
#include "model/jira_codec.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"

// Maps Stored to JSON by field name. email and projects are marked nullable, and projects_checked
// is marked defaulted.
template <>
struct json::Record<host::jira::Stored> {
  using T = host::jira::Stored;
  static constexpr std::string_view name = "Stored";
  static constexpr auto fields = std::tuple{
      json::field("kind", &T::kind),
      json::field("base_url", &T::base_url),
      json::field("login", &T::login),
      json::field("email", &T::email, json::nullable),
      json::field("token", &T::token),
      json::field("projects", &T::projects, json::nullable),
      json::field("projects_checked", &T::projects_checked, json::defaulted),
  };
};

namespace host::jira {

namespace {

constexpr std::string_view form_text = "Enter an HTTPS site URL without a login, query, or fragment.";

// A function-local static, built on first use. It orders writers within this process only.
std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::expected<void, JiraError> check_host(std::string_view host) {
  if (!base::is_host_name(host))
    return std::unexpected(JiraError::message_of(fmt::format("{} is not a host name.", git::quoted(host))));
  return {};
}

std::expected<Site, JiraError> site_url(std::string_view text) {
  const auto trimmed = base::trim(text);
  if (trimmed.empty()) return std::unexpected(JiraError::message_of("The site URL is empty."));
  const auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed || !parsed->has_authority() || parsed->host_type() == boost::urls::host_type::none ||
      parsed->encoded_host().empty())
    return std::unexpected(JiraError::message_of("The site URL is not valid."));
  const auto& url = *parsed;
  // An empty login ("https://@host", "https://:@host") is no login, as the URL standard has it.
  const bool login = !url.encoded_user().empty() || !url.encoded_password().empty();
  if (base::lower_ascii(url.scheme()) != "https" || login || url.has_query() || url.has_fragment())
    return std::unexpected(JiraError::message_of(std::string(form_text)));
  // The port as the URL standard reads it: decimal, at most 65535, the scheme's default dropped.
  std::string port;
  if (url.has_port() && !url.port().empty()) {
    auto digits = std::string_view(url.port());
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    unsigned number = 0;
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::unexpected(JiraError::message_of("The site URL is not valid."));
    for (char c : digits) number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 65535) return std::unexpected(JiraError::message_of("The site URL is not valid."));
    // 443, the HTTPS default, is dropped: ":0443" disappears, while ":8443" is kept.
    if (number != 443) port = fmt::format(":{}", number);
  }
  // The host is lowercased before it is checked and used as a file name, so "Jira.Site.Test" and
  // "jira.site.test" share one account file.
  const std::string host = base::lower_ascii(url.encoded_host());
  if (auto checked = check_host(host); !checked) return std::unexpected(checked.error());
  boost::urls::url path_only;
  path_only.set_encoded_path(url.encoded_path());
  // normalize_path resolves "." and ".." segments; for example, "/a/./b/../c" becomes "/a/c".
  path_only.normalize_path();
  // A ".." above the root stays at the root.
  std::string path(path_only.encoded_path());
  while (path.starts_with("/../")) path.erase(0, 3);
  if (path == "/..") path = "/";
  std::string base = "https://" + host + port + path;
  while (base.ends_with('/')) base.pop_back();
  return Site{host, std::move(base)};
}

std::filesystem::path path_for(const std::filesystem::path& data_dir, std::string_view host) {
  // For example, the host "site.test" maps to data_dir/jira/site.test.json.
  return data_dir / "jira" / (std::string(host) + ".json");
}

std::optional<std::pair<std::string, Stored>> read(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const auto name = path.filename().string();
  const auto dot = name.rfind('.');
  // The id is the file name without its last extension, so "site.test.json" gives "site.test". A
  // name with no dot, or only a leading dot, keeps the whole name.
  std::string id = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  if (!base::is_valid_utf8(id)) return std::nullopt;
  const auto text = os::read_file(path);
  // A missing file, an unreadable one, text that is not UTF-8 and malformed JSON all yield nullopt
  // alike.
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  auto stored = json::read<Stored>(**text);
  if (!stored) return std::nullopt;
  return std::pair{std::move(id), std::move(*stored)};
}

std::expected<void, JiraError> write(const std::filesystem::path& path, const Stored& stored) {
  if (auto made = os::create_private_dir(path.parent_path()); !made)
    return std::unexpected(JiraError::io_text(made.error().message()));
  // Mode 0600 gives only the owner access to the stored token.
  if (auto written = os::write_atomic(path, json::write_pretty(json::to_value(stored)), 0600); !written)
    return std::unexpected(JiraError::io_text(written.error().message()));
  return {};
}

std::expected<std::vector<std::pair<std::string, Stored>>, JiraError> stored_all(
    const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "jira";
  std::error_code error;
  // A missing jira folder, or a failure to check it, means no accounts rather than an error.
  if (!std::filesystem::is_directory(folder, error)) return std::vector<std::pair<std::string, Stored>>{};
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::unexpected(JiraError::io(error));
  std::vector<std::pair<std::string, Stored>> out;
  // An error while advancing ends the scan early, and the accounts read so far are returned.
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Only "*.json" entries are read. A name such as ".json" is skipped because its only dot is at
    // position 0.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    if (auto account = read(it->path())) out.push_back(std::move(*account));
  }
  // Directory order is unspecified, so the accounts are sorted by id.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

model::JiraAccount account_of(const std::string& id, const Stored& stored) {
  return {id, stored.base_url, stored.kind, stored.login, stored.projects};
}

std::expected<std::vector<model::JiraAccount>, JiraError> list(const std::filesystem::path& data_dir) {
  auto all = stored_all(data_dir);
  if (!all) return std::unexpected(all.error());
  std::vector<model::JiraAccount> out;
  out.reserve(all->size());
  for (const auto& [id, stored] : *all) out.push_back(account_of(id, stored));
  return out;
}

// A listing failure yields an empty list.
std::vector<std::string> account_hosts(const std::filesystem::path& data_dir) {
  std::vector<std::string> hosts;
  if (auto all = stored_all(data_dir))
    for (auto& entry : *all) hosts.push_back(std::move(entry.first));
  return hosts;
}

std::expected<std::optional<std::pair<model::JiraAccount, Credentials>>, JiraError> credentials(
    const std::filesystem::path& data_dir, std::string_view host) {
  if (auto checked = check_host(host); !checked) return std::unexpected(checked.error());
  // The host is checked before it becomes part of a file name.
  const auto found = read(path_for(data_dir, host));
  // An account that is missing or unreadable is a success with no value, not an error.
  if (!found) return std::nullopt;
  return std::pair{account_of(found->first, found->second), Credentials{found->second.token, found->second.email}};
}

std::expected<void, JiraError> save(const std::filesystem::path& data_dir, const model::JiraAccount& account,
                                    const Credentials& credentials, std::int64_t checked) {
  if (auto valid = check_host(account.host); !valid) return std::unexpected(valid.error());
  const Stored stored{account.kind,      account.base_url, account.login, credentials.email,
                      credentials.token, account.projects, checked};
  std::lock_guard lock(write_lock());
  return write(path_for(data_dir, account.host), stored);
}

std::expected<void, JiraError> update_projects(const std::filesystem::path& data_dir, std::string_view host,
                                               std::string_view token,
                                               std::optional<std::vector<std::string>> projects,
                                               std::int64_t checked) {
  // The read, the token comparison and the write all happen under one lock, so a concurrent save
  // cannot be overwritten with stale data.
  std::lock_guard lock(write_lock());
  const auto path = path_for(data_dir, host);
  auto found = read(path);
  // If the account is gone or its token has changed since the projects were fetched, the update is
  // dropped and the call still succeeds. Results for an old token never land on a new one.
  if (!found || found->second.token != token) return {};
  // An absent projects value keeps the stored list and updates only the check time.
  if (projects) found->second.projects = std::move(projects);
  found->second.projects_checked = checked;
  return write(path, found->second);
}

std::expected<void, JiraError> remove(const std::filesystem::path& data_dir, std::string_view host) {
  if (auto valid = check_host(host); !valid) return std::unexpected(valid.error());
  std::lock_guard lock(write_lock());
  std::error_code error;
  std::filesystem::remove(path_for(data_dir, host), error);
  // Removing an account that has no file succeeds.
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(JiraError::io(error));
  return {};
}

}  // namespace host::jira
