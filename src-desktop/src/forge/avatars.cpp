/*
 * Fills pull-request avatar addresses and resolves author e-mails to forge logins and pictures,
 * keeping the per-host store and picture folder current. `prepare` empties every slot in a
 * blocking first pass, which puts direct addresses straight back and reads stored copies for the
 * rest. Under `LOOKUP`, within one deadline, it downloads up to `max_downloads` missing pictures
 * through worker coroutines, stamps the shown pictures, saves, prunes, and only then writes each
 * slot's result. `resolve` cleans the e-mails, holds `LOOKUP` while it loads the store, asks the
 * forge about the e-mails that are due, applies and saves the answers, then builds its reply from
 * the store and prunes. `settle_direct` changes requests only when every address turns out direct.
 */
#include "forge/avatars.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/epoch.hpp"
#include "base/text.hpp"
#include "forge/accounts.hpp"
#include "forge/transport.hpp"
#include "git/authors.hpp"
#include "model/pull_request.hpp"
#include "runtime/runtime.hpp"

namespace forge::avatars {

// Held across a store's load, change and save and across pruning, so `record_use` and `resolve`
// never interleave on the same store or folder.
runtime::AsyncMutex LOOKUP;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Clamped at zero, so a passed deadline reads as 0 and never as a negative timeout; 1500 ms ahead
// gives 1500, 200 ms past gives 0.
std::chrono::milliseconds left_until(const Cache& cache, Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - cache.clock.steady_now());
  return std::max(left, std::chrono::milliseconds(0));
}

// ---- prepare ----

// The slots that need a `data:` address, and what is known of each address so far.
struct Pending {
  // One pair per slot that was not direct; several slots may share one address and so one result.
  std::vector<std::pair<Slot, std::string>> slots;
  // One entry per distinct address, including those with no picture (nullopt), so each address is
  // looked up only once.
  std::map<std::string, std::optional<std::string>> results;
  std::vector<std::string> missing;  // to download, in slot order
};

// Direct addresses go back into their slots at once; the others are looked up in the folder only.
Pending first_pass(const Cache& cache, const Fetch& fetch, const fs::path& folder, std::vector<Slot>& slots) {
  Pending pending;
  for (Slot slot : slots) {
    // Taking the value leaves the slot empty; only a direct address puts something back here, the
    // rest wait for `prepare` to write their results.
    std::optional<std::string> taken = std::exchange(*slot, std::nullopt);
    if (!taken) continue;
    std::string address = real_picture(cache.settings, *taken);
    if (direct(cache.settings, address)) {
      *slot = std::move(address);
      continue;
    }
    pending.slots.emplace_back(slot, address);
    // A repeated address keeps its slot in `slots` but is not read or queued again.
    if (pending.results.contains(address)) continue;
    // With the switch off, `inline_picture` only reads the folder and never downloads.
    bool cache_only = false;
    auto stored = inline_picture(fetch, folder, address, cache_only);
    // An address no picture may be fetched from takes no download's place, nor stops the others.
    if (!stored && pending.missing.size() < max_downloads && picture_source(cache.settings, fetch.remote, address))
      pending.missing.push_back(address);
    // Recorded even when absent, so later slots with this address skip the lookup.
    pending.results.emplace(std::move(address), std::move(stored));
  }
  return pending;
}

// The downloads of one call: started in list order, stopped by the first picture that fails.
struct Downloads {
  // Guards `addresses`, `next`, `stopped` and `finished`; `running` is atomic because the
  // completion handlers change it without the lock.
  std::mutex mutex;
  std::vector<std::string> addresses;
  std::size_t next = 0;
  // Set by the first failed picture, so no worker starts another address; downloads already under
  // way still finish and are recorded.
  bool stopped = false;
  std::map<std::string, std::optional<std::string>> finished;
  std::atomic<std::size_t> running{0};
  runtime::Notify all_done;
};

// Each worker repeatedly takes the next address under the lock, fetches it on the blocking pool
// with what is left of the deadline, and records the result; its arguments are copies, so the
// detached coroutine owns what it uses.
asio::awaitable<void> download_worker(Cache cache, model::ForgeRemote remote, std::string token, fs::path folder,
                                      Steady::time_point deadline, std::shared_ptr<Downloads> state) {
  for (;;) {
    std::string address;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped || state->next >= state->addresses.size()) co_return;
      address = state->addresses[state->next++];
    }
    const auto left = left_until(cache, deadline);
    // No time left: the worker ends without recording this address, so its slot keeps the nothing
    // from the first pass.
    if (left.count() == 0) co_return;
    auto download = [&cache, &remote, &token, &folder, &address, left] {
      // A switch of its own allows exactly this one download; failure reaches the other workers
      // through `stopped` instead.
      bool on = true;
      return inline_picture(Fetch{cache.client, cache.settings, remote, token, left}, folder, address, on);
    };
    auto fetching = cache.runtime.spawn_blocking(std::move(download));
    auto fetched = co_await std::move(fetching);
    // A blocking task that failed counts as a failed picture and stops further downloads too.
    std::optional<std::string> picture = fetched ? std::move(*fetched) : std::nullopt;
    std::lock_guard lock(state->mutex);
    if (!picture) state->stopped = true;
    state->finished[address] = std::move(picture);
  }
}

// Downloads the missing pictures, at most 8 at once, each request bounded by what is left of the
// deadline; answers what finished.
asio::awaitable<std::map<std::string, std::optional<std::string>>> bounded_pictures(
    const Cache& cache, const model::ForgeRemote& remote, const std::string& token, const fs::path& folder,
    Steady::time_point deadline, std::vector<std::string> addresses) {
  auto state = std::make_shared<Downloads>();
  state->addresses = std::move(addresses);
  // One worker per address up to `parallel_downloads`; with a cap of 8 and 3 missing addresses, 3
  // workers start.
  const std::size_t workers = std::min(parallel_downloads, state->addresses.size());
  if (workers == 0) co_return std::map<std::string, std::optional<std::string>>{};
  // Set before any worker is spawned, so one that ends early cannot bring the count to zero while
  // others are still to start.
  state->running = workers;
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(executor, download_worker(cache, remote, token, folder, deadline, state),
                   [state](std::exception_ptr) {
                     if (--state->running == 0) state->all_done.notify_one();
                   });
  }
  // Resumes only after every worker has ended; the lock then orders the read of `finished` after
  // the workers' last writes.
  co_await state->all_done.notified();
  std::lock_guard lock(state->mutex);
  co_return std::move(state->finished);
}

// Forgets pictures unused for the lifetime, marks this call's shown pictures as used now, saves,
// and prunes the folder after a good save.
void record_use(const Cache& cache, std::string_view host, const fs::path& folder,
                const std::map<std::string, std::optional<std::string>>& results) {
  // Loaded under `LOOKUP`, so nothing can change the file between this load and the save below.
  Store store = load(cache.data_dir, host);
  const std::uint64_t now = base::epoch_seconds(cache.clock.system_now());
  bool changed = std::erase_if(store.pictures, [now](const auto& member) {
                   // A stamp in the future counts as age 0; with now = 3,000,000 and a stamp of
                   // 300,000 the age is 2,700,000, at least the 2,592,000 lifetime, so the picture
                   // is forgotten.
                   return (member.second >= now ? 0 : now - member.second) >= picture_lifetime_seconds;
                 }) > 0;
  for (const auto& [address, result] : results) {
    if (!result) continue;
    // Only pictures actually shown are stamped; a new address starts at now.
    auto [entry, added] = store.pictures.try_emplace(address, now);
    // Already stamped this very second: no change and nothing to write.
    if (!added && entry->second == now) continue;
    entry->second = now;
    changed = true;
  }
  // Nothing new to keep (no picture shown, or all stamped this second): no write, no pruning.
  if (!changed) return;
  // Pruning after a good save only, so the folder is cleared against the store that is on disk.
  if (save(cache.data_dir, host, store)) prune(folder, store, cache.settings, cache.clock);
}

// ---- resolve ----

bool acceptable_email(std::string_view email) {
  // Over the byte limit, or with no '@', the e-mail is refused before its characters are read.
  if (email.size() > max_email_bytes || email.find('@') == std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos < email.size()) {
    // Walks whole code points, refusing any white space, control character or angle bracket; "a
    // b@x" and "<a@x>" are both refused.
    const char32_t c = base::next_code_point(email, pos);
    if (base::is_white_space(c) || base::is_control(c) || c == U'<' || c == U'>') return false;
  }
  return true;
}

using base::lower_ascii;

// Answers only e-mails whose entry has both a login and a picture address; one `download` switch
// is shared, so after the first failed download the remaining e-mails are served from the folder
// only.
std::vector<model::AuthorAvatar> answer_from(const Cache& cache, const Store& store,
                                             std::span<const std::string> emails, const model::ForgeRemote& remote,
                                             const std::string& token, const fs::path& folder) {
  std::vector<model::AuthorAvatar> answer;
  bool download = true;
  const Fetch fetch{cache.client, cache.settings, remote, token, std::nullopt};
  for (const std::string& email : emails) {
    const auto found = store.entries.find(email);
    if (found == store.entries.end() || !found->second.login || !found->second.url) continue;
    const std::string& url = *found->second.url;
    std::optional<std::string> picture =
        direct(cache.settings, url) ? std::optional<std::string>(url) : inline_picture(fetch, folder, url, download);
    if (!picture) continue;
    answer.push_back({email, *found->second.login, std::move(*picture)});
  }
  return answer;
}

}  // namespace

// The slots point into `detail`, so they stay valid only while `detail` and its vectors are
// neither destroyed nor resized.
std::vector<Slot> detail_urls(model::PullRequestDetail& detail) {
  std::vector<Slot> slots{&detail.pull_request.author_avatar_url};
  if (detail.reviewers) {
    for (auto& reviewer : *detail.reviewers) slots.push_back(&reviewer.avatar_url);
  }
  if (detail.conversation) {
    for (auto& comment : detail.conversation->comments) slots.push_back(&comment.author_avatar_url);
    for (auto& review : detail.conversation->reviews) slots.push_back(&review.author_avatar_url);
    for (auto& thread : detail.conversation->threads) {
      for (auto& comment : thread.comments) slots.push_back(&comment.author_avatar_url);
    }
  }
  return slots;
}

asio::awaitable<void> prepare(Cache cache, model::ForgeRemote remote, std::string token, std::vector<Slot> slots) {
  // An unacceptable host leaves every slot untouched.
  if (!accounts::check_host(remote.host)) co_return;
  // One deadline covers the wait for the lock and every download.
  const Steady::time_point deadline = cache.clock.steady_now() + cache.timings.deadline;
  const fs::path folder = picture_folder(cache.data_dir, remote.host);

  auto reading = cache.runtime.spawn_blocking([&cache, &remote, &token, &folder, &slots] {
    return first_pass(cache, Fetch{cache.client, cache.settings, remote, token, std::nullopt}, folder, slots);
  });
  auto read = co_await std::move(reading);
  if (!read) co_return;
  Pending pending = std::move(*read);
  // Every address was direct and is already back in its slot.
  if (pending.slots.empty()) co_return;

  // The lock is waited for only as long as the deadline allows; without it there are no downloads
  // and no recording, and slots get only what the folder held.
  auto locking = runtime::timeout(LOOKUP.lock(), left_until(cache, deadline));
  std::optional<runtime::AsyncMutex::Guard> guard = co_await std::move(locking);
  if (guard) {
    auto downloading = bounded_pictures(cache, remote, token, folder, deadline, pending.missing);
    auto downloaded = co_await std::move(downloading);
    // A download result replaces the nothing the first pass stored for that address.
    for (auto& [address, picture] : downloaded) pending.results[address] = std::move(picture);
    auto recording = cache.runtime.spawn_blocking(
        [&cache, &remote, &folder, &pending] { record_use(cache, remote.host, folder, pending.results); });
    auto recorded = co_await std::move(recording);
    (void)recorded;  // a failed save only means the store is written next time
    // Released before the slots are filled, which needs no lock.
    guard.reset();
  }
  // Every non-direct slot gets its address's result, or nothing.
  for (auto& [slot, address] : pending.slots) {
    const auto found = pending.results.find(address);
    *slot = found != pending.results.end() ? found->second : std::nullopt;
  }
}

// All or nothing: on an unacceptable host or the first address that is not direct it returns false
// before any request is changed.
bool settle_direct(const Settings& settings, const model::ForgeRemote& remote,
                   std::vector<model::PullRequest>& requests) {
  if (!accounts::check_host(remote.host)) return false;
  std::vector<std::string> addresses;
  addresses.reserve(requests.size());
  // A page names each author's picture once for every request of theirs: each address is read once.
  std::map<std::string_view, std::size_t> seen;
  for (const auto& request : requests) {
    if (!request.author_avatar_url) {
      // An empty placeholder keeps `addresses[i]` aligned with `requests[i]`.
      addresses.emplace_back();
      continue;
    }
    const auto [known, added] = seen.try_emplace(*request.author_avatar_url, addresses.size());
    if (!added) {
      // Copied, not moved, because the first copy may serve further duplicates.
      std::string same = addresses[known->second];
      addresses.push_back(std::move(same));
      continue;
    }
    std::string address = real_picture(settings, *request.author_avatar_url);
    if (!direct(settings, address)) return false;
    addresses.push_back(std::move(address));
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].author_avatar_url) requests[i].author_avatar_url = std::move(addresses[i]);
  }
  return true;
}

// The slots point into the caller's `requests`, which must outlive this await.
asio::awaitable<void> prepare_requests(Cache cache, model::ForgeRemote remote, std::string token,
                                       std::vector<model::PullRequest>& requests) {
  std::vector<Slot> slots;
  slots.reserve(requests.size());
  for (auto& request : requests) slots.push_back(&request.author_avatar_url);
  auto preparing = prepare(std::move(cache), std::move(remote), std::move(token), std::move(slots));
  co_await std::move(preparing);
}

// Trims and lower-cases each e-mail, drops refused ones and duplicates, and stops once
// `max_emails` have been kept, however many inputs remain.
std::vector<std::string> clean(std::span<const std::string> emails) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& email : emails) {
    if (kept.size() >= max_emails) break;
    std::string cleaned = lower_ascii(base::trim(email));
    if (!acceptable_email(cleaned) || !seen.insert(cleaned).second) continue;
    kept.push_back(std::move(cleaned));
  }
  return kept;
}

// An e-mail is due when it is marked stale, unknown, or older than the lifetime for entries with
// or without a login; at most `max_asked` are returned.
std::vector<std::string> to_ask(const std::map<std::string, Entry>& entries, std::span<const std::string> emails,
                                const std::set<std::string>& stale, std::uint64_t now) {
  std::vector<std::string> ask;
  for (const std::string& email : emails) {
    if (ask.size() >= max_asked) break;
    const auto found = entries.find(email);
    bool due = stale.contains(email) || found == entries.end();
    if (!due) {
      const Entry& entry = found->second;
      const std::uint64_t age = entry.checked >= now ? 0 : now - entry.checked;
      due = age >= (entry.login ? login_lifetime_seconds : no_login_lifetime_seconds);
    }
    if (due) ask.push_back(email);
  }
  return ask;
}

// Asks git for a commit of each e-mail, keeps the pairs whose object id passes `check_oid`, and
// queries the forge in chunks; e.g. 25 pairs with a chunk of 10 make requests of 10, 10 and 5.
asio::awaitable<AuthorAnswers> lookup(Cache cache, fs::path repository, model::ForgeRemote remote, std::string token,
                                      std::vector<std::string> emails) {
  auto scanning = git::authors::scan(repository, remote.remote, emails, commits_per_pass);
  auto commits = co_await std::move(scanning);
  if (!commits) co_return AuthorAnswers{};

  std::vector<CommitPair> pairs;
  for (const std::string& email : emails) {
    const auto found = commits->find(email);
    if (found == commits->end() || !check_oid(found->second)) continue;
    pairs.emplace_back(email, found->second);
  }
  const std::size_t chunk = authors_per_request(remote.kind);
  AuthorAnswers answers;
  for (std::size_t start = 0; start < pairs.size(); start += chunk) {
    // The span views `pairs`, which outlives the awaited blocking task.
    const std::span<const CommitPair> part(pairs.data() + start, std::min(chunk, pairs.size() - start));
    auto ask = [&cache, &remote, &token, part] {
      return commit_authors(cache.client, cache.settings, remote, token, part);
    };
    auto asking = cache.runtime.spawn_blocking(std::move(ask));
    auto asked = co_await std::move(asking);
    // The first failed chunk ends the lookup; answers from earlier chunks are kept.
    if (!asked || !*asked) break;
    for (auto& answer : **asked) answers.push_back(std::move(answer));
  }
  co_return answers;
}

// Each answer replaces its e-mail's entry whole; a picture address is kept only with a login, and
// `checked` becomes now.
void apply(Store& store, std::span<const std::pair<std::string, CommitAuthor>> answers, std::uint64_t now,
           const Settings& settings) {
  for (const auto& [email, author] : answers) {
    Entry entry;
    entry.login = author.login;
    if (author.login && author.avatar_url) entry.url = real_picture(settings, *author.avatar_url);
    entry.checked = now;
    store.entries[email] = std::move(entry);
  }
}

asio::awaitable<std::expected<std::vector<model::AuthorAvatar>, ForgeError>> resolve(
    Cache cache, fs::path repository, model::ForgeRemote remote, std::string token, std::vector<std::string> emails,
    std::vector<std::string> stale) {
  // An unacceptable host is returned as the error from `check_host`.
  if (auto host = accounts::check_host(remote.host); !host) co_return std::unexpected(std::move(host.error()));
  const std::vector<std::string> wanted = clean(emails);
  const std::vector<std::string> stale_list = clean(stale);
  const std::set<std::string> stale_set(stale_list.begin(), stale_list.end());

  // The guard lives until the coroutine returns, so loading, asking the forge, saving, answering
  // and pruning all run under the lock.
  auto locking = LOOKUP.lock();
  runtime::AsyncMutex::Guard guard = co_await std::move(locking);

  auto loading = cache.runtime.spawn_blocking([&cache, &remote] { return load(cache.data_dir, remote.host); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(ForgeError::io(std::make_error_code(std::errc::io_error)));
  Store store = std::move(*loaded);

  std::vector<std::string> ask = to_ask(store.entries, wanted, stale_set, base::epoch_seconds(cache.clock.system_now()));
  if (!ask.empty()) {
    auto looking = lookup(cache, repository, remote, token, std::move(ask));
    AuthorAnswers answers = co_await std::move(looking);
    // No answers means nothing to save; the reply is built from the loaded store.
    if (!answers.empty()) {
      auto saving = cache.runtime.spawn_blocking([&cache, &remote, &store, &answers] {
        apply(store, answers, base::epoch_seconds(cache.clock.system_now()), cache.settings);
        return save(cache.data_dir, remote.host, store);
      });
      auto saved = co_await std::move(saving);
      // A blocking task that failed is reported as Io, like a failed save below.
      if (!saved) co_return std::unexpected(ForgeError::io(std::make_error_code(std::errc::io_error)));
      if (!*saved) co_return std::unexpected(std::move(saved->error()));
    }
  }

  const fs::path folder = picture_folder(cache.data_dir, remote.host);
  auto answering = cache.runtime.spawn_blocking([&cache, &store, &wanted, &remote, &token, &folder] {
    auto answer = answer_from(cache, store, wanted, remote, token, folder);
    // Pruning after answering keeps the pictures just downloaded, since entries of the store name
    // them.
    prune(folder, store, cache.settings, cache.clock);
    return answer;
  });
  auto answered = co_await std::move(answering);
  if (!answered) co_return std::unexpected(ForgeError::io(std::make_error_code(std::errc::io_error)));
  co_return std::move(*answered);
}

}  // namespace forge::avatars
