#pragma once

// Forge pictures for the front end, which may load pictures directly only from a few well-known
// hosts (forge::Settings::direct_picture_hosts): every other picture reaches it as a `data:` address made from the
// private cache of avatar_store.hpp.
//
// - `prepare` turns the picture slots of pull-request records into direct addresses, `data:`
//   addresses or nothing. Stored copies are read at once; missing pictures are downloaded, at most
//   100 a call and 8 at once, and the store is updated, all within a 2-second deadline from the
//   start of the call: a slow download is cut off by the deadline (each request's own time-out is
//   what is left of it), and a call that cannot take the lookup lock in time serves stored copies
//   only and changes no file. It never fails: a picture it cannot show leaves its slot empty.
// - `resolve` finds the forge login and picture of commit authors by e-mail: a recent commit of
//   each author that the remote has, asked of the forge in chunks, remembered per e-mail for 30 days
//   (7 when the forge knew no account).
//
// `LOOKUP` serialises every read-modify-write of a store and every pruning of a picture folder, for
// all hosts: `prepare` waits for it until its deadline, `resolve` without limit. Both are coroutines
// on the async runtime; the files and requests they make run on its blocking pool. The token goes to
// the forge's own host only, never to a picture elsewhere. A forge names its pictures itself, so a
// picture is fetched only from the forge's own host or a configured picture host, and never from a
// loopback, link-local or private address the network settings do not route there
// (avatar_store.hpp, `picture_source`): a hostile forge cannot make the desktop call local services.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "forge/avatar_store.hpp"
#include "forge/commit_authors.hpp"
#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"
#include "model/history.hpp"
#include "base/clock.hpp"
#include "runtime/sync.hpp"

namespace model {
struct PullRequest;
struct PullRequestDetail;
}  // namespace model

namespace runtime {
class Runtime;
}

namespace forge::avatars {

// Held across every store update and folder pruning (and the git search, requests and downloads
// that lead to them).
extern runtime::AsyncMutex LOOKUP;

struct Timings {
  // From the start of a `prepare` to the end of its lock wait and downloads.
  std::chrono::milliseconds deadline{2000};
};

inline constexpr std::size_t max_downloads = 100;  // pictures downloaded per `prepare`
inline constexpr std::size_t parallel_downloads = 8;
inline constexpr std::size_t max_emails = 500;      // e-mails considered per `resolve`
inline constexpr std::size_t max_email_bytes = 254;
inline constexpr std::size_t max_asked = 100;       // e-mails asked of the forge per `resolve`
inline constexpr std::size_t commits_per_pass = 2000;
inline constexpr std::uint64_t login_lifetime_seconds = 2'592'000;
inline constexpr std::uint64_t no_login_lifetime_seconds = 604'800;

// What the picture work runs with. All referenced objects outlive the calls.
struct Cache {
  runtime::Runtime& runtime;
  const http::Client& client;
  const Settings& settings;  // the forges' addresses and the direct picture hosts
  std::filesystem::path data_dir;
  const base::Clock& clock = base::SystemClock::instance();
  Timings timings = {};
};

// A picture address of a record, changed in place.
using Slot = std::optional<std::string>*;

// The slots of a detail: its pull request's author, the reviewers, then the conversation's
// comments, reviews and each thread's comments, in order.
std::vector<Slot> detail_urls(model::PullRequestDetail& detail);

// Each slot ends holding its direct address (avatar-service addresses rewritten), a `data:`
// address, or nothing. A refused host leaves the slots as they were.
boost::asio::awaitable<void> prepare(Cache cache, model::ForgeRemote remote, std::string token,
                                     std::vector<Slot> slots);
// What `prepare` does, done at once without a file or a request, when every picture of `requests`
// is one the front end loads directly (or none): each slot then holds its direct address and true
// is answered. Otherwise nothing changes and false is answered (`prepare` is then needed). Blocks
// on nothing: a job that read the page can settle its pictures too.
bool settle_direct(const Settings& settings, const model::ForgeRemote& remote, std::vector<model::PullRequest>& requests);
// `prepare` of the authors' pictures of `requests`, which must outlive the call.
boost::asio::awaitable<void> prepare_requests(Cache cache, model::ForgeRemote remote, std::string token,
                                              std::vector<model::PullRequest>& requests);

// ---- Commit authors ----

// Trimmed and lower-case (ASCII letters), kept when at most 254 bytes with "@" and no white space,
// control character, "<" or ">"; repeats dropped, the first 500 kept, input order kept.
std::vector<std::string> clean(std::span<const std::string> emails);

// The first 100 of `emails` that are stale, unknown, or whose answer is old (30 days with a login,
// 7 without).
std::vector<std::string> to_ask(const std::map<std::string, Entry>& entries, std::span<const std::string> emails,
                                const std::set<std::string>& stale, std::uint64_t now);

// The forge's answers for the e-mails that have a commit on the remote (nothing when the local
// search fails); chunks are asked one after another and the first that fails ends the asking.
boost::asio::awaitable<AuthorAnswers> lookup(Cache cache, std::filesystem::path repository, model::ForgeRemote remote,
                                             std::string token, std::vector<std::string> emails);

// Records the answers, checked at `now`; a later answer for an e-mail replaces an earlier one.
void apply(Store& store, std::span<const std::pair<std::string, CommitAuthor>> answers, std::uint64_t now,
           const Settings& settings);

// The login and picture of each of `emails` that the store (updated first for the e-mails due)
// knows with both; pictures that cannot be shown leave their e-mail out. Fails only on a refused
// host (Invalid) or a store that cannot be saved (Io).
boost::asio::awaitable<std::expected<std::vector<model::AuthorAvatar>, ForgeError>> resolve(
    Cache cache, std::filesystem::path repository, model::ForgeRemote remote, std::string token,
    std::vector<std::string> emails, std::vector<std::string> stale);

}  // namespace forge::avatars
