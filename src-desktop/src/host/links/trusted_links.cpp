/*
 * Keeps the user's trusted outside-link hosts in a JSON file of the data folder. Reads go through
 * load, which parses the file into Saved and normalises the list; writes go through save, which
 * rebuilds the {"hosts": [...]} object and replaces the file. add and remove hold store_lock
 * across their load and save, so two changes never interleave.
 */
#include "host/links/trusted_links.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"

namespace host::trusted_links {
namespace {

// The saved form: "hosts" may be left out (no host); other keys are ignored.
struct Saved {
  std::vector<std::string> hosts;
};

// A function-local static, built on first use. It is not recursive, so contains must not run while
// the lock is held: it takes the lock again through list.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path file_of(const std::filesystem::path& data_dir) { return data_dir / file_name; }

// Example: {" GitHub.com", "github.com", ""} becomes {"github.com"}. Sorting first puts repeats
// side by side, so std::unique removes them all.
std::vector<std::string> normalised(std::vector<std::string> hosts) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const auto& host : hosts) {
    auto entry = base::lower_ascii(base::trim(host));
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace
}  // namespace host::trusted_links

template <>
struct json::Record<host::trusted_links::Saved> {
  using T = host::trusted_links::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = std::tuple{json::field("hosts", &T::hosts, json::defaulted)};
};

namespace host::trusted_links {

std::vector<std::string> load(const std::filesystem::path& data_dir) {
  auto text = os::read_file(file_of(data_dir));
  // A failed read and an empty result both give no host, as does a parse failure below.
  if (!text || !*text) return {};
  auto saved = json::read<Saved>(**text);
  if (!saved) return {};
  return normalised(std::move(saved->hosts));
}

std::expected<void, SaveError> save(const std::filesystem::path& data_dir, const std::vector<std::string>& hosts) {
  // The folder is created first, so a first save into a fresh data folder can succeed; the file is
  // written with mode 0600.
  if (!os::create_private_dir(data_dir)) return std::unexpected(SaveError{});
  boost::json::array listed;
  for (const auto& host : hosts) listed.emplace_back(host);
  const boost::json::value saved = boost::json::object{{"hosts", std::move(listed)}};
  if (!os::write_atomic(file_of(data_dir), json::write_pretty(saved), 0600)) return std::unexpected(SaveError{});
  return {};
}

std::expected<void, SaveError> add(const std::filesystem::path& data_dir, std::string_view host) {
  const std::lock_guard hold(store_lock());
  auto hosts = load(data_dir);
  // The comparison is byte for byte against normalised entries. Re-sorting after the append keeps
  // the saved list in order.
  if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return {};
  hosts.emplace_back(host);
  std::sort(hosts.begin(), hosts.end());
  return save(data_dir, hosts);
}

std::vector<std::string> list(const std::filesystem::path& data_dir) {
  const std::lock_guard hold(store_lock());
  return load(data_dir);
}

bool contains(const std::filesystem::path& data_dir, std::string_view host) {
  const auto hosts = list(data_dir);
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

std::expected<std::vector<std::string>, SaveError> remove(const std::filesystem::path& data_dir,
                                                          std::string_view host) {
  const std::lock_guard hold(store_lock());
  auto hosts = load(data_dir);
  const auto dropped =
      std::erase_if(hosts, [host](const std::string& entry) { return base::equals_ascii_nocase(entry, host); });
  // Nothing matched, so the file stays as read and is not written.
  if (dropped == 0) return hosts;
  if (auto saved = save(data_dir, hosts); !saved) return std::unexpected(saved.error());
  return hosts;
}

}  // namespace host::trusted_links
