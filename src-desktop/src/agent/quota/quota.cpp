/*
 * Opens the quota service's shared Inner state and implements the account-list operations, with
 * entry points that hand off to coroutines. open reads the file through read_accounts, moves an
 * unreadable one aside or else sets file_kept, and drops mismatched entries. Every later write
 * goes through Inner::write_locked, which refuses while file_kept is set. The coroutines take the
 * shared_ptr by value, so the state stays alive across their awaits even if the calling handle is
 * gone.
 */
#include "agent/quota/quota.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "agent/quota/accounts_file.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/quota_inner.hpp"
#include "base/epoch.hpp"
#include "os/files.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"

namespace agent::quota {

namespace {

namespace fs = std::filesystem;
using model::QuotaAccount;

struct Opened {
  std::vector<QuotaAccount> accounts;
  std::vector<std::string> mismatched;
  bool unusable = false;  // present, but not a readable accounts file
};

Opened read_accounts(const fs::path& path) {
  auto text = os::read_file(path);
  // A read error counts as unusable, and so does a parse failure below.
  if (!text) return {.unusable = true};
  // An absent file gives no accounts and is not unusable, so nothing is moved aside.
  if (!*text) return {};
  auto parsed = parse_accounts(**text);
  if (!parsed) return {.unusable = true};
  return {.accounts = std::move(parsed->kept), .mismatched = std::move(parsed->mismatched)};
}

// Moves an unusable file out of the way, never over another file; its new path, or why it stays.
std::expected<fs::path, std::string> move_aside(const fs::path& file, const base::Clock& clock) {
  fs::path aside = file;
  // The suffix is the wall-clock time in milliseconds, as in "accounts.json.bad-1700000000000".
  aside += ".bad-" + std::to_string(base::epoch_ms(clock.system_now()));
  // RENAME_NOREPLACE makes the Linux renameat2 call fail with EEXIST instead of overwriting a file
  // already at that path.
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return aside;
}

boost::asio::awaitable<std::expected<void, std::string>> disable_in(std::shared_ptr<Inner> inner,
                                                                    std::string instance_id) {
  // The refresh lock comes first and is held until the coroutine returns. The accounts mutex
  // inside the blocking task is taken after it, keeping the lock order.
  auto locking = inner->refresh_lock.lock();
  const auto held = co_await std::move(locking);
  // With no end_sign_ins set, no sign-ins are ended.
  if (inner->end_sign_ins) inner->end_sign_ins(instance_id);
  // The lambda captures by reference; that holds because the coroutine awaits the task before its
  // locals go away.
  auto removing = inner->runtime.spawn_blocking([&]() -> std::expected<void, std::string> {
    // A failed removal returns before the list is touched.
    if (auto removed = credentials::remove(inner->data_dir, instance_id); !removed) return removed;
    std::lock_guard hold(inner->accounts_mutex);
    std::erase_if(inner->accounts, [&](const QuotaAccount& a) { return a.instance_id == instance_id; });
    // The file is written even when no account of the instance was present.
    return inner->write_locked();
  });
  auto done = co_await std::move(removing);
  // This is a failure of the blocking task itself, separate from the expected the lambda returns.
  if (!done) co_return std::unexpected(done.error().message());
  co_return std::move(*done);
}

boost::asio::awaitable<std::expected<oauth::QuotaReading, std::string>> read_usage_in(
    std::shared_ptr<Inner> inner, credentials::Credentials tokens, model::QuotaProvider provider, bool force) {
  // Parameters are copied into the coroutine frame, so the tokens passed by reference to
  // read_usage live here as a copy.
  const oauth::UsageContext context = inner->usage_context();
  auto reading = oauth::read_quota(context, tokens, provider, force);
  auto read = co_await std::move(reading);
  co_return read;
}

}  // namespace

std::expected<void, std::string> Inner::write_locked() const {
  // While file_kept is set, every write is refused with its message, so the unreadable file is
  // never overwritten.
  if (file_kept) return std::unexpected(*file_kept);
  return save(data_dir, accounts);
}

Quota Quota::open(fs::path data_dir, std::shared_ptr<const http::Client> client, runtime::Runtime& runtime,
                  QuotaOptions options) {
  auto inner = std::make_shared<Inner>(std::move(data_dir), std::move(client), runtime, std::move(options));
  const fs::path path = file_path(inner->data_dir);
  Opened opened = read_accounts(path);
  if (opened.unusable) {
    const auto log = os::logger("quota");
    if (auto aside = move_aside(path, inner->clock)) {
      log->warn("The quota accounts file could not be read. It was moved to {}; no accounts are tracked.",
                aside->string());
      inner->set_aside = std::move(*aside);
    } else {
      log->error("The quota accounts file could not be read nor moved aside ({}); it is kept as it is.",
                 aside.error());
      inner->file_kept = "The quota accounts file " + path.string() +
                         " could not be read. Repair or remove it, then try again.";
    }
  }
  // After an unusable file this is empty, so no accounts are tracked.
  inner->accounts = std::move(opened.accounts);
  // Credential removal failures are ignored. The file is rewritten only when entries were dropped,
  // so they do not come back. file_kept cannot be set here, because mismatched entries exist only
  // after a successful parse.
  for (const std::string& id : opened.mismatched) (void)credentials::remove(inner->data_dir, id);
  if (!opened.mismatched.empty()) (void)inner->write_locked();
  return Quota(std::move(inner));
}

std::vector<QuotaAccount> Quota::accounts() const {
  // The copy is made under the mutex, so callers never see a list in the middle of a change.
  std::lock_guard hold(inner_->accounts_mutex);
  return inner_->accounts;
}

std::optional<QuotaAccount> Quota::account(std::string_view instance_id) const {
  std::lock_guard hold(inner_->accounts_mutex);
  const auto& list = inner_->accounts;
  // Only the first match is found; later entries of the same instance are never answered.
  const auto found = std::find_if(list.begin(), list.end(), [&](const QuotaAccount& a) { return a.instance_id == instance_id; });
  if (found == list.end()) return std::nullopt;
  return *found;
}

std::expected<void, std::string> Quota::store(QuotaAccount account) const {
  std::lock_guard hold(inner_->accounts_mutex);
  auto& list = inner_->accounts;
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&](const QuotaAccount& a) { return a.instance_id == account.instance_id; });
  if (found != list.end()) {
    *found = std::move(account);
  } else {
    list.push_back(std::move(account));
  }
  // The mutex stays held through the write, so two stores cannot interleave their files.
  return inner_->write_locked();
}

boost::asio::awaitable<std::expected<void, std::string>> Quota::disable(std::string instance_id) const {
  // The returned coroutine holds its own copy of the shared state and of the id.
  return disable_in(inner_, std::move(instance_id));
}

boost::asio::awaitable<std::expected<oauth::QuotaReading, std::string>> Quota::read_usage(
    const credentials::Credentials& tokens, model::QuotaProvider provider, bool force) const {
  return read_usage_in(inner_, tokens, provider, force);
}

std::optional<fs::path> Quota::set_aside() const { return inner_->set_aside; }

}  // namespace agent::quota
