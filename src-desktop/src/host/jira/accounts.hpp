#pragma once

// The Jira account store: one file per connected site, "jira/<host>.json" in the data folder (0600
// in a 0700 folder), holding the site's address and kind, the signed-in person's name, the
// credentials and the cached project keys with the time they were last checked. The files are the
// whole state; every operation reads them afresh. Changes (save, project update, removal) are
// serialised by one process-wide lock, so a project update never overwrites an account that was
// reconnected meanwhile. Token and e-mail leave the store only as Credentials for the REST client.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/jira/error.hpp"
#include "model/jira.hpp"

namespace host::jira {

struct Stored {
  model::JiraKind kind = model::JiraKind::cloud;
  std::string base_url;
  std::string login;
  std::optional<std::string> email;
  std::string token;
  std::optional<std::vector<std::string>> projects;
  std::int64_t projects_checked = 0;

  bool operator==(const Stored&) const = default;
};

struct Credentials {
  std::string token;
  std::optional<std::string> email;
};

// A site URL as the user typed it: (host in lower case, base URL without trailing "/").
struct Site {
  std::string host;
  std::string base_url;
};
std::expected<Site, JiraError> site_url(std::string_view text);

// The host rule of the forges: "<host quoted> is not a host name." for a host that breaks it.
std::expected<void, JiraError> check_host(std::string_view host);

std::filesystem::path path_for(const std::filesystem::path& data_dir, std::string_view host);
// (id, record) of one file; nothing for any failure.
std::optional<std::pair<std::string, Stored>> read(const std::filesystem::path& path);
std::expected<void, JiraError> write(const std::filesystem::path& path, const Stored& stored);
// Every readable account file, sorted by id; a missing folder is an empty list.
std::expected<std::vector<std::pair<std::string, Stored>>, JiraError> stored_all(const std::filesystem::path& data_dir);
model::JiraAccount account_of(const std::string& id, const Stored& stored);
std::expected<std::vector<model::JiraAccount>, JiraError> list(const std::filesystem::path& data_dir);
// The hosts of the stored accounts, in listing order; none when the folder cannot be listed.
std::vector<std::string> account_hosts(const std::filesystem::path& data_dir);
std::expected<std::optional<std::pair<model::JiraAccount, Credentials>>, JiraError> credentials(
    const std::filesystem::path& data_dir, std::string_view host);
std::expected<void, JiraError> save(const std::filesystem::path& data_dir, const model::JiraAccount& account,
                                    const Credentials& credentials, std::int64_t checked);
// Records one project-list check; writes nothing when the file is gone or its token changed.
std::expected<void, JiraError> update_projects(const std::filesystem::path& data_dir, std::string_view host,
                                               std::string_view token,
                                               std::optional<std::vector<std::string>> projects,
                                               std::int64_t checked);
// A missing file counts as removed.
std::expected<void, JiraError> remove(const std::filesystem::path& data_dir, std::string_view host);

}  // namespace host::jira
