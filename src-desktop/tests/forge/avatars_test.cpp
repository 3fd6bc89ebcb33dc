// Pictures for pull-request records and commit authors, against the HTTPS fake forge (its
// certificate names the forge hosts and a picture host), real git repositories with a bare remote,
// real files in a temporary folder, and a clock the tests set. Every deadline here is real time.

#include "forge/avatars.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/epoch.hpp"
#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "model/pull_request.hpp"
#include "os/base64.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace forge_avatars_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace forge::avatars;
using git_test::git;
using test_support::FakeForge;
using test_support::ForgeAnswer;
using test_support::ForgeRequest;

// Drives the avatar functions end to end. prepare fills pull-request picture slots, settle_direct
// settles pages of direct pictures, detail_urls orders a detail's slots, and clean, to_ask, apply
// and resolve turn commit e-mails into logins and pictures. The AvatarCache fixture owns a TLS
// FakeForge, a client routed to it, a ManualClock, a TempDir and a Runtime that runs each
// coroutine to completion. CommitAvatars adds real git repositories and a GraphQL handler that
// answers from their commits. Assertions read the recorded requests, the store file and the
// picture folder.
constexpr std::string_view token = "ghp_picture-token";
// Begins with the signature image_type accepts as PNG. png_url is the exact data URL expected
// whenever a copy is inlined.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string png_url = "data:image/png;base64," + os::base64_encode(png);

// Builds a 200 image/png answer. delay holds the answer back, so a test can overlap downloads or
// make one outlast a deadline.
ForgeAnswer picture(std::string bytes, std::chrono::milliseconds delay = 0ms) {
  return {.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = std::move(bytes), .delay = delay};
}

// "o0", "o1", ... (GitHub) or "r0", "r1", ... (GitLab): the variables that carry commit ids.
bool commit_variable(std::string_view name, char prefix) {
  // Needs at least one character after the prefix. find_first_not_of from index 1 returning npos
  // means that every remaining character is a digit. So "o12" matches, while "o", "ox" and "path"
  // do not.
  return name.size() >= 2 && name[0] == prefix &&
         name.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Uses lstat, so a symlink reports its own mode; the mask keeps only the permission and special
// bits.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AvatarCache : public testing::Test {
 protected:
  // Blocks the test thread on the runtime until the coroutine finishes and hands back its result.
  // The overload below takes awaitable<void>.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  void run(boost::asio::awaitable<void> task) { runtime_.block_on(std::move(task)); }

  // Builds a fresh Cache from the fixture's members on each call. Only the deadline varies, 2000
  // ms by default, and the other timings keep their defaults.
  Cache cache(std::chrono::milliseconds deadline = 2000ms) {
    return Cache{.runtime = runtime_,
                 .client = client_,
                 .settings = settings_,
                 .data_dir = data(),
                 .clock = clock_,
                 .timings = {.deadline = deadline}};
  }
  fs::path data() const { return temp_ / "data"; }
  // The pictures for the ghe.test remote go into this folder, as forge-avatars/ghe.test under the
  // data folder.
  fs::path folder() const { return picture_folder(data(), "ghe.test"); }

  // The requests for one path.
  std::vector<ForgeRequest> requests_for(std::string_view path) const {
    std::vector<ForgeRequest> found;
    // Paths are compared without the query, so requests for many.png?n=... all count toward one
    // path.
    for (auto& request : forge_.requests())
      if (request.path == path) found.push_back(request);
    return found;
  }

  // Prepares the slots and answers what they hold afterwards.
  std::vector<std::optional<std::string>> prepared(std::vector<std::optional<std::string>> values,
                                                   std::chrono::milliseconds deadline = 2000ms,
                                                   const model::ForgeRemote* remote = nullptr) {
    std::vector<Slot> slots;
    // Each slot points into values, the by-value copy. prepare therefore writes into the vector
    // that is returned, and values must not be resized while the slots are alive.
    for (auto& value : values) slots.push_back(&value);
    // A null remote means the GitHub remote.
    run(prepare(cache(deadline), remote != nullptr ? *remote : github_, std::string(token), slots));
    return values;
  }

  // The certificate names the three test hosts and localhost; localhost is used only where a
  // picture host is pointed at this machine.
  FakeForge forge_{test_support::Tls{{"ghe.test", "gitlab.test", "pics.test", "localhost"}}};
  // connect_to sends ghe.test, gitlab.test and pics.test to the fake forge. localhost is not
  // routed here, which the refusal tests depend on.
  http::Client client_{{.timeout = 10s,
                        .extra_ca_file = forge_.ca_file(),
                        .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("gitlab.test"),
                                       forge_.connect_to("pics.test")}}};
  forge::Settings settings_;
  base::ManualClock clock_;
  os_test::TempDir temp_;
  runtime::Runtime runtime_;
  model::ForgeRemote github_{"origin", model::ForgeKind::github, "ghe.test", "o", "r", "https://ghe.test/o/r", {}};
  model::ForgeRemote gitlab_{"origin", model::ForgeKind::gitlab, "gitlab.test", "g", "r", "https://gitlab.test/g/r", {}};
};

// ---- Pull-request pictures ----

TEST_F(AvatarCache, SlotsEndDirectInlineOrEmpty) {
  // Covers each end state of a slot. A direct address is kept, an address on the picture host is
  // rewritten to d=404, a forge address becomes a data URL, and an empty slot stays empty. The
  // repeated forge address costs only one download.
  forge_.route({.path = "/pics/a.png", .answers = {picture(png)}});
  forge_.route({.path = "/avatars/own.png", .answers = {picture(png)}});
  const std::vector<std::optional<std::string>> slots = {
      "https://avatars.githubusercontent.com/u/1?v=4",
      "https://secure.gravatar.com/avatar/x?s=80&d=identicon",
      "https://ghe.test/pics/a.png",
      "https://ghe.test/pics/a.png",
      "https://ghe.test/avatars/own.png",
      std::nullopt,
  };
  const std::vector<std::optional<std::string>> expected = {
      "https://avatars.githubusercontent.com/u/1?v=4",
      "https://secure.gravatar.com/avatar/x?s=80&d=404",
      png_url,
      png_url,
      png_url,
      std::nullopt,
  };
  EXPECT_EQ(prepared(slots), expected);

  // One download per address, with the token: the pictures are on the forge's own host.
  const auto pics = requests_for("/pics/a.png");
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0].header("authorization"), "Bearer " + std::string(token));
  const auto own = requests_for("/avatars/own.png");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].header("authorization"), "Bearer " + std::string(token));
  // Exactly two requests in total, so the direct and the rewritten addresses were never fetched.
  EXPECT_EQ(forge_.requests().size(), 2u);

  // Private copies, and their last use in the store.
  EXPECT_EQ(mode_of(data() / "forge-avatars"), 0700u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / image_name("https://ghe.test/pics/a.png")), 0600u);
  // Each downloaded address gets a pictures stamp at the clock's current second.
  const Store store = load(data(), "ghe.test");
  const std::uint64_t now = base::epoch_seconds(clock_.system_now());
  EXPECT_EQ(store.pictures, (std::map<std::string, std::uint64_t>{{"https://ghe.test/avatars/own.png", now},
                                                                   {"https://ghe.test/pics/a.png", now}}));

  // The next call reads the copies: nothing is sent.
  forge_.clear_requests();
  EXPECT_EQ(prepared(slots), expected);
  EXPECT_TRUE(forge_.requests().empty());

  // On GitLab the forge's own host gets the token as PRIVATE-TOKEN.
  forge_.route({.path = "/uploads/me.png", .answers = {picture(png)}});
  // With the GitLab remote the credential header changes, and authorization is checked absent so
  // the token is sent only once.
  EXPECT_EQ(prepared({"https://gitlab.test/uploads/me.png"}, 2000ms, &gitlab_),
            std::vector<std::optional<std::string>>{png_url});
  const auto upload = requests_for("/uploads/me.png");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].header("private-token"), token);
  EXPECT_FALSE(upload[0].has_header("authorization"));
}

// A page whose pictures are all on direct hosts is settled in place, exactly as `prepare` would
// leave it; one picture that needs the cache leaves the whole page to `prepare`.
TEST_F(AvatarCache, APageOfDirectPicturesIsSettledAtOnceAsPrepareWould) {
  // The page includes a repeated address, an empty slot and a default= parameter, so settle_direct
  // is compared with prepare on each.
  const std::vector<std::optional<std::string>> direct_only = {
      "https://avatars.githubusercontent.com/u/1?v=4",
      "https://secure.gravatar.com/avatar/x?s=80&d=identicon",
      "https://secure.gravatar.com/avatar/x?s=80&d=identicon",
      std::nullopt,
      "https://www.gravatar.com/avatar/y?default=mm&s=40",
  };
  const auto page_of = [](const std::vector<std::optional<std::string>>& pictures) {
    std::vector<model::PullRequest> requests(pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) requests[i].author_avatar_url = pictures[i];
    return requests;
  };
  const auto pictures_of = [](const std::vector<model::PullRequest>& requests) {
    std::vector<std::optional<std::string>> pictures;
    for (const auto& request : requests) pictures.push_back(request.author_avatar_url);
    return pictures;
  };

  auto page = page_of(direct_only);
  // settle_direct returns true and rewrites the page in place. Comparing its result with
  // prepared(direct_only) ties the two paths to the same outcome.
  ASSERT_TRUE(forge::avatars::settle_direct(settings_, github_, page));
  EXPECT_EQ(pictures_of(page), prepared(direct_only));
  EXPECT_EQ(pictures_of(page)[1], "https://secure.gravatar.com/avatar/x?s=80&d=404");

  std::vector<std::optional<std::string>> mixed = direct_only;
  mixed.push_back("https://ghe.test/pics/a.png");
  auto unsettled = page_of(mixed);
  // One picture that is not direct makes it return false and leave every slot as it was, even the
  // slots it could have settled.
  EXPECT_FALSE(forge::avatars::settle_direct(settings_, github_, unsettled));
  EXPECT_EQ(pictures_of(unsettled), mixed);

  model::ForgeRemote refused = github_;
  // A host with spaces is not a host name, so the remote is refused and the page stays unchanged.
  refused.host = "Not A Host";
  auto untouched = page_of(direct_only);
  EXPECT_FALSE(forge::avatars::settle_direct(settings_, refused, untouched));
  EXPECT_EQ(pictures_of(untouched), direct_only);
  // Nothing reached the fake forge, neither from settle_direct nor from the prepare call used for
  // comparison.
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(AvatarCache, TheTokenGoesOnlyToTheForgesOwnHostAndPort) {
  // Another port of the forge's host is another service, which may not hold the token.
  const http::Client client({.timeout = 10s,
                             .extra_ca_file = forge_.ca_file(),
                             .connect_to = {forge_.connect_to("ghe.test"),
                                            "ghe.test:8443:127.0.0.1:" + std::to_string(forge_.port())}});
  forge_.route({.path = "/avatars/port.png", .answers = {picture(png)}});
  forge_.route({.path = "/avatars/default.png", .answers = {picture(png)}});
  // Port 8443 counts as another service. The explicit :443 with an upper-case host still counts as
  // the forge's own.
  std::vector<std::optional<std::string>> values = {"https://ghe.test:8443/avatars/port.png",
                                                    "https://GHE.test:443/avatars/default.png"};
  std::vector<Slot> slots;
  for (auto& value : values) slots.push_back(&value);
  // Built with this test's client, which also routes port 8443 to the fake; the timings keep their
  // defaults.
  const Cache with_ports{
      .runtime = runtime_, .client = client, .settings = settings_, .data_dir = data(), .clock = clock_};
  run(prepare(with_ports, github_, std::string(token), slots));
  EXPECT_EQ(values, (std::vector<std::optional<std::string>>{png_url, png_url}));

  // The copy from port 8443 is still fetched and inlined, but only the default-port request
  // carries the token.
  const auto port = requests_for("/avatars/port.png");
  ASSERT_EQ(port.size(), 1u);
  EXPECT_FALSE(port[0].has_header("authorization"));
  const auto own = requests_for("/avatars/default.png");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].header("authorization"), "Bearer " + std::string(token));
}

// A listener on 127.0.0.1 that only counts the connections made to it (the kernel completes them
// into the backlog whether or not anyone accepts).
class Canary {
 public:
  // Binds loopback with port 0, so the kernel picks a free port, which getsockname then reads
  // back. The socket is nonblocking so that connections() can drain it without waiting.
  Canary() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Canary() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }
  // Accepts until accept4 fails, which on this nonblocking socket happens once the backlog is
  // empty. Each accepted connection is closed and consumed, so a later call counts only newer
  // connections.
  int connections() const {
    int count = 0;
    for (int accepted; (accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(accepted);
    return count;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// Each address in hostile must be refused before any connection is made. The list holds loopback
// in several spellings, userinfo before and after the host, a host the settings do not name as a
// picture host, and a lookalike suffix.
TEST_F(AvatarCache, PicturesComeOnlyFromTheForgeAndThePictureHosts) {
  const Canary canary;
  const std::string port = canary.port();
  forge_.route({.path = "/elsewhere.png", .answers = {picture(png)}});
  forge_.route({.path = "/own.png", .answers = {picture(png)}});
  const std::vector<std::optional<std::string>> hostile = {
      "https://127.0.0.1:" + port + "/a.png",
      "https://localhost:" + port + "/a.png",
      "https://2130706433:" + port + "/a.png",
      "https://0x7f000001:" + port + "/a.png",
      "https://0177.0.0.1:" + port + "/a.png",
      "https://127.1:" + port + "/a.png",
      "https://[::ffff:127.0.0.1]:" + port + "/a.png",
      "https://ghe.test@127.0.0.1:" + port + "/a.png",
      "https://me@ghe.test/own.png",
      "https://pics.test/elsewhere.png",  // another https host the forge names, reachable as it is
      "https://ghe.test.pics.test/elsewhere.png",
  };
  std::vector<std::optional<std::string>> slots = hostile;
  // The forge's own picture after them: refused addresses take no download's place and stop none.
  slots.push_back("https://ghe.test/own.png");
  std::vector<std::optional<std::string>> expected(hostile.size(), std::nullopt);
  expected.push_back(png_url);
  EXPECT_EQ(prepared(slots), expected);
  // Zero connections means each refusal came before connecting, not after a failed TLS handshake.
  EXPECT_EQ(canary.connections(), 0);
  EXPECT_TRUE(requests_for("/elsewhere.png").empty());
  EXPECT_EQ(requests_for("/own.png").size(), 1u);

  // A configured picture host whose name leads to this machine is refused at the connection
  // itself, unless the network settings route it there.
  settings_.avatar_secure_host = "localhost";
  // localhost is now the picture host, but with no connect_to route it leads to this machine and
  // is refused, so the canary sees nothing.
  EXPECT_EQ(prepared({"https://localhost:" + port + "/a.png"}), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(canary.connections(), 0);
  const std::string forge_port = std::to_string(forge_.port());
  // Refused the same way even at the fake forge's real port, where a server would have answered.
  EXPECT_EQ(prepared({"https://localhost:" + forge_port + "/elsewhere.png"}),
            std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(requests_for("/elsewhere.png").empty());
  // With an explicit connect_to route for localhost the fetch is allowed. It carries no token,
  // because localhost is the picture host and not the forge.
  const http::Client routed({.timeout = 10s,
                             .extra_ca_file = forge_.ca_file(),
                             .connect_to = {"localhost:" + forge_port + ":127.0.0.1:" + forge_port}});
  std::vector<std::optional<std::string>> values = {"https://localhost:" + forge_port + "/elsewhere.png"};
  std::vector<Slot> routed_slots = {&values[0]};
  const Cache with_route{
      .runtime = runtime_, .client = routed, .settings = settings_, .data_dir = data(), .clock = clock_};
  run(prepare(with_route, github_, std::string(token), routed_slots));
  EXPECT_EQ(values[0], png_url);
  const auto fetched = requests_for("/elsewhere.png");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].has_header("authorization"));
}

TEST_F(AvatarCache, PicturesThatAreNotImagesOrTooLargeAreNotKept) {
  std::string largest = png;
  // largest is png padded to exactly max_picture_bytes, the biggest copy that may be kept.
  largest.resize(max_picture_bytes, 'x');
  struct Case {
    std::string_view name;
    ForgeAnswer answer;
    bool shown;
  };
  const Case cases[] = {
      {"missing", test_support::json_answer(404, R"({"message":"Not Found"})"), false},
      {"an HTML page", test_support::html_page(200), false},
      {"an SVG", {.status = 200, .headers = {{"Content-Type", "image/svg+xml"}}, .body = "<svg/>"}, false},
      {"a RIFF that is no WebP", picture(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), false},
      {"one byte too large", picture(largest + "x"), false},
      {"a redirect", {.status = 302, .headers = {{"Location", "https://ghe.test/pics/a.png"}}}, false},
      {"the largest picture", picture(largest), true},
  };
  forge_.route({.path = "/pics/a.png", .answers = {picture(png)}});
  // Each case gets its own path, so requests and stored copies can be counted per case.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/bad/" + std::to_string(n++);
    forge_.route({.path = path, .answers = {c.answer}});
    const std::string address = "https://ghe.test" + path;
    const auto slots = prepared({address});
    EXPECT_EQ(slots[0].has_value(), c.shown) << c.name;
    if (c.shown) {
      EXPECT_EQ(slots[0], "data:image/png;base64," + os::base64_encode(largest));
    }
    EXPECT_EQ(fs::exists(folder() / image_name(address)), c.shown) << c.name;
    // Exactly one request per case, failures included, so a failed download is not retried within
    // the call.
    EXPECT_EQ(requests_for(path).size(), 1u) << c.name;
  }
  // A redirect is not followed.
  EXPECT_TRUE(requests_for("/pics/a.png").empty());

  // An address that is not https is never fetched.
  forge_.clear_requests();
  EXPECT_EQ(prepared({"http://ghe.test/pics/a.png"}), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(forge_.requests().empty());

  // A stored copy that is no picture shows nothing and is not fetched again.
  fs::create_directories(folder());
  os_test::write_text(folder() / image_name("https://ghe.test/pics/a.png"), "<svg/>");
  EXPECT_EQ(prepared({"https://ghe.test/pics/a.png"}), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(forge_.requests().empty());
}

// slow answers only after 5 s, and drip sends its body with 50 ms pauses, so both outlast the 600
// ms deadline. fast must still be shown, so the deadline drops only the late downloads, not the
// finished one.
TEST_F(AvatarCache, ASlowPictureIsCutOffAtTheDeadline) {
  forge_.route({.path = "/slow.png", .answers = {picture(png, 5000ms)}});
  forge_.route({.path = "/drip.png",
                .answers = {{.status = 200, .body = png + std::string(200, 'x'), .drip = test_support::Drip{1, 50ms}}}});
  forge_.route({.path = "/fast.png", .answers = {picture(png)}});
  const auto started = std::chrono::steady_clock::now();
  const auto slots =
      prepared({"https://ghe.test/slow.png", "https://ghe.test/drip.png", "https://ghe.test/fast.png"}, 600ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slots, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, png_url}));
  // Bounding the elapsed time at 3 s shows that prepare returns near the deadline instead of
  // waiting for the 5 s answer.
  EXPECT_LT(took, 3000ms);
  // A download that was cut off leaves no copy in the folder.
  EXPECT_FALSE(fs::exists(folder() / image_name("https://ghe.test/slow.png")));
  EXPECT_FALSE(fs::exists(folder() / image_name("https://ghe.test/drip.png")));
}

TEST_F(AvatarCache, WhileTheLockIsHeldOnlyStoredCopiesAreShown) {
  fs::create_directories(folder());
  os_test::write_text(folder() / image_name("https://ghe.test/stored.png"), png);
  forge_.route({.path = "/missing.png", .answers = {picture(png)}});
  // While this test holds LOOKUP, prepare shows only the copies already on disk. It fetches
  // nothing and writes no store file; held.reset() releases the lock before the checks.
  auto held = LOOKUP.try_lock();
  ASSERT_TRUE(held);
  const auto slots = prepared({"https://ghe.test/stored.png", "https://ghe.test/missing.png"}, 300ms);
  held.reset();
  EXPECT_EQ(slots, (std::vector<std::optional<std::string>>{png_url, std::nullopt}));
  EXPECT_TRUE(forge_.requests().empty());
  EXPECT_FALSE(fs::exists(store_path(data(), "ghe.test")));
}

TEST_F(AvatarCache, AtMostAHundredDownloadsAndAFailureStartsNoMore) {
  forge_.route({.path = "/many.png", .handler = [](const ForgeRequest&) { return picture(png); }});
  std::vector<std::optional<std::string>> many;
  // The query makes each of the 150 addresses distinct. With a cap of 100 downloads per call, the
  // first 100 slots get pictures and the rest stay empty.
  for (int i = 0; i < 150; ++i) many.push_back("https://ghe.test/many.png?n=" + std::to_string(i));
  const auto slots = prepared(many, 20000ms);
  EXPECT_EQ(requests_for("/many.png").size(), 100u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(slots[i].has_value(), i < 100) << i;

  // The first download fails while the next seven are under way: they finish, nothing else starts.
  forge_.route({.path = "/stop.png",
                .handler = [](const ForgeRequest& request) {
                  // n=0 fails after 100 ms while the others take 400 ms, so the failure arrives
                  // while the first parallel_downloads requests are in flight. Those finish, slots
                  // 1 to 7 get pictures, and no later address is requested.
                  if (request.query == "n=0") return ForgeAnswer{.status = 404, .delay = 100ms};
                  return picture(png, 400ms);
                }});
  std::vector<std::optional<std::string>> stopping;
  for (int i = 0; i < 20; ++i) stopping.push_back("https://ghe.test/stop.png?n=" + std::to_string(i));
  const auto stopped = prepared(stopping, 20000ms);
  EXPECT_EQ(requests_for("/stop.png").size(), parallel_downloads);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(stopped[i].has_value(), i >= 1 && i < 8) << i;
}

// A stamp exactly picture_lifetime_seconds old is dropped from the store and its copy deleted
// during prepare. A stamp one second younger survives, and the picture just shown is stamped now.
TEST_F(AvatarCache, PicturesUnusedForThirtyDaysLeaveTheStoreAndTheFolder) {
  const std::uint64_t now = base::epoch_seconds(clock_.system_now());
  Store store;
  store.pictures["https://ghe.test/kept.png"] = now - picture_lifetime_seconds + 1;
  store.pictures["https://ghe.test/expired.png"] = now - picture_lifetime_seconds;
  ASSERT_TRUE(save(data(), "ghe.test", store));
  for (const char* name : {"kept.png", "expired.png", "shown.png"})
    ASSERT_TRUE(write_private(folder() / image_name(std::string("https://ghe.test/") + name), png));

  EXPECT_EQ(prepared({"https://ghe.test/shown.png"}), std::vector<std::optional<std::string>>{png_url});
  EXPECT_EQ(load(data(), "ghe.test").pictures,
            (std::map<std::string, std::uint64_t>{{"https://ghe.test/kept.png", now - picture_lifetime_seconds + 1},
                                                  {"https://ghe.test/shown.png", now}}));
  EXPECT_TRUE(fs::exists(folder() / image_name("https://ghe.test/kept.png")));
  EXPECT_FALSE(fs::exists(folder() / image_name("https://ghe.test/expired.png")));
}

TEST_F(AvatarCache, AShowingThatChangesNoStampWritesNothing) {
  ASSERT_TRUE(write_private(folder() / image_name("https://ghe.test/shown.png"), png));
  EXPECT_EQ(prepared({"https://ghe.test/shown.png"}), std::vector<std::optional<std::string>>{png_url});
  struct stat first {};
  ASSERT_EQ(::stat(store_path(data(), "ghe.test").c_str(), &first), 0);
  // Shown again within the same second: the store would be written with the same stamp.
  EXPECT_EQ(prepared({"https://ghe.test/shown.png"}), std::vector<std::optional<std::string>>{png_url});
  struct stat second {};
  ASSERT_EQ(::stat(store_path(data(), "ghe.test").c_str(), &second), 0);
  // The same inode means the store file was not replaced. A replacing save writes a sibling and
  // renames it over the file, which would give a new inode.
  EXPECT_EQ(first.st_ino, second.st_ino) << "the store was replaced although nothing changed";
}

// detail_urls yields the slots in a fixed order: the author, the reviewers, comments, reviews,
// then each thread reply on its own.
TEST_F(AvatarCache, DetailSlotsInOrderAndARefusedHostChangesNothing) {
  model::PullRequestDetail detail;
  detail.pull_request.author_avatar_url = "p";
  model::PullRequestReviewer reviewer;
  reviewer.avatar_url = "r";
  detail.reviewers = std::vector<model::PullRequestReviewer>{reviewer};
  model::PullRequestConversation conversation;
  model::PullRequestComment comment;
  comment.author_avatar_url = "c";
  conversation.comments = {comment};
  model::PullRequestReview review;
  review.author_avatar_url = "v";
  conversation.reviews = {review};
  model::PullRequestThread thread;
  model::PullRequestComment reply;
  reply.author_avatar_url = "t";
  thread.comments = {reply, reply};
  conversation.threads = {thread};
  detail.conversation = conversation;
  std::vector<std::string> order;
  for (Slot slot : detail_urls(detail)) order.push_back(slot->value_or("-"));
  EXPECT_EQ(order, (std::vector<std::string>{"p", "r", "c", "v", "t", "t"}));

  model::ForgeRemote refused = github_;
  // A host containing a path is refused before anything runs. Even the picture-host address keeps
  // its d=mm, and nothing is fetched.
  refused.host = "ghe.test/../x";
  const std::vector<std::optional<std::string>> kept = {"https://secure.gravatar.com/avatar/x?d=mm",
                                                        "https://pics.test/pics/a.png"};
  EXPECT_EQ(prepared(kept, 2000ms, &refused), kept);
  EXPECT_TRUE(forge_.requests().empty());
}

// ---- Commit authors ----

TEST(AvatarEmails, CleanedAndChosenForAsking) {
  // clean trims surrounding whitespace, including a leading no-break space, then lower-cases and
  // drops duplicates. It refuses addresses without @ and those with a space, tab, angle bracket or
  // other control character inside. On length, 250 a's plus "@x.test" is 257 characters and
  // refused, while 252 a's plus "@x" is 254 and kept.
  const std::string long_local(250, 'a');
  const std::vector<std::string> input = {" Ann@X.test ", "ann@x.test", "bob@x.test\t", long_local + "@x.test",
                                          "nobody",       "a b@x.test", "a<b@x.test", "tab\t@x", "c\u0085@x",
                                          "\u00a0Cy@x"};
  EXPECT_EQ(clean(input), (std::vector<std::string>{"ann@x.test", "bob@x.test", "cy@x"}));
  std::vector<std::string> many;
  // Of 600 unique addresses, only the first max_emails are kept, in input order; the last kept is
  // e499.
  for (int i = 0; i < 600; ++i) many.push_back("e" + std::to_string(i) + "@x");
  const auto kept = clean(many);
  ASSERT_EQ(kept.size(), max_emails);
  EXPECT_EQ(kept.back(), "e499@x");
  EXPECT_EQ(clean(std::vector<std::string>{std::string(254 - 2, 'a') + "@x"}).size(), 1u);

  // to_ask returns e-mails never seen, entries with a login checked at least 30 days ago, and
  // loginless entries older than 7 days (6 days is not due, 8 is). A future stamp is not due.
  // stale forces fresh entries only if they are among emails, so elsewhere@x is ignored, and the
  // result follows the order of emails.
  const std::uint64_t now = 100 * 86'400;
  const std::uint64_t day = 86'400;
  std::map<std::string, Entry> entries;
  entries["login29@x"] = Entry{"l", "u", now - 29 * day};
  entries["login30@x"] = Entry{"l", "u", now - 30 * day};
  entries["none6@x"] = Entry{std::nullopt, std::nullopt, now - 6 * day};
  entries["none8@x"] = Entry{std::nullopt, std::nullopt, now - 8 * day};
  entries["future@x"] = Entry{"l", "u", now + day};
  const std::vector<std::string> emails = {"login29@x", "login30@x", "none6@x", "none8@x", "new@x", "future@x"};
  EXPECT_EQ(to_ask(entries, emails, {}, now), (std::vector<std::string>{"login30@x", "none8@x", "new@x"}));
  EXPECT_EQ(to_ask(entries, emails, {"login29@x", "elsewhere@x"}, now),
            (std::vector<std::string>{"login29@x", "login30@x", "none8@x", "new@x"}));
  // Even 600 new addresses are capped at max_asked.
  EXPECT_EQ(to_ask({}, many, {}, now).size(), max_asked);

  Store store;
  store.pictures["kept"] = 1;
  // apply stamps each answer with now. A later answer for the same e-mail wins, so a@x ends as
  // ann2. A missing login is stored as null, an answer without a login drops its url (c@x), and
  // pictures stays untouched.
  apply(store,
        std::vector<std::pair<std::string, CommitAuthor>>{
            {"a@x", {"ann", "https://www.gravatar.com/avatar/a?d=mm"}},
            {"b@x", {"bob", std::nullopt}},
            {"c@x", {std::nullopt, "https://pics.test/c"}},
            {"a@x", {"ann2", "https://pics.test/a"}},
        },
        now, forge::Settings{});
  EXPECT_EQ(store.entries, (std::map<std::string, Entry>{{"a@x", {"ann2", "https://pics.test/a", now}},
                                                         {"b@x", {"bob", std::nullopt, now}},
                                                         {"c@x", {std::nullopt, std::nullopt, now}}}));
  EXPECT_EQ(store.pictures.size(), 1u);
  Store rewritten;
  apply(rewritten, std::vector<std::pair<std::string, CommitAuthor>>{{"a@x", {"ann", "https://www.gravatar.com/avatar/a?d=mm"}}},
        now, forge::Settings{});
  // The stored url goes through real_picture, so d=mm on the picture host becomes d=404.
  EXPECT_EQ(rewritten.entries["a@x"].url, "https://www.gravatar.com/avatar/a?d=404");
}

// A clone whose remote "origin" has one commit per author; `local` authors commit only locally.
class CommitAvatars : public AvatarCache {
 protected:
  // Creates a bare origin and a clone, makes one empty commit per author and records its id in
  // oids_, then pushes main. The local commits come after the push, so origin never sees them;
  // call this before avatars().
  void commits(const std::vector<std::string>& authors, const std::vector<std::string>& local = {}) {
    const fs::path remote = git_test::init_repo(temp_ / "remote.git", true);
    repository_ = git_test::init_repo(temp_ / "clone");
    git(repository_, {"remote", "add", "origin", remote.string()});
    for (const std::string& email : authors) {
      git(repository_, {"commit", "-q", "--allow-empty", "-m", "by " + email, "--author", "Someone <" + email + ">"});
      oids_[git_test::head_oid(repository_)] = email;
    }
    git(repository_, {"push", "-q", "origin", "main"});
    for (const std::string& email : local)
      git(repository_, {"commit", "-q", "--allow-empty", "-m", "local", "--author", "Someone <" + email + ">"});
  }

  // Answers the GitHub author query from the commits made, with `accounts` by e-mail (an e-mail
  // without an account is a commit whose author has none).
  // The request numbered `fail_at` (from 0) gets an error page instead.
  void github_accounts(std::map<std::string, std::pair<std::string, std::string>> accounts,
                       std::optional<std::size_t> fail_at = std::nullopt) {
    // answered counts requests across calls; the shared_ptr lets every copy of the lambda share
    // one counter.
    auto answered = std::make_shared<std::size_t>(0);
    forge_.route({.method = "POST",
                  .path = "/api/graphql",
                  .handler = [this, accounts, fail_at, answered](const ForgeRequest& request) {
                    // The count is compared before it is incremented, so fail_at 1 fails the
                    // second request. An empty fail_at never equals a count.
                    if ((*answered)++ == fail_at) return test_support::html_page(502);
                    const auto body = boost::json::parse(request.body);
                    boost::json::object repository;
                    // Maps each oN variable back to its e-mail through oids_ and answers it as
                    // field cN of the repository. at() throws for a commit id this fixture did not
                    // make.
                    for (const auto& [name, oid] : body.at("variables").as_object()) {
                      if (!commit_variable(name, 'o')) continue;
                      const std::string& email = oids_.at(std::string(oid.as_string()));
                      boost::json::object author{{"email", email}};
                      const auto account = accounts.find(email);
                      if (account == accounts.end()) {
                        author["user"] = nullptr;
                      } else {
                        author["user"] = boost::json::object{{"login", account->second.first},
                                                             {"avatarUrl", account->second.second}};
                      }
                      repository["c" + std::string(name.substr(1))] = boost::json::object{{"author", author}};
                    }
                    return test_support::json_answer(
                        200, boost::json::serialize(boost::json::object{
                                 {"data", boost::json::object{{"repository", repository}}}}));
                  }});
  }

  std::vector<std::string> asked_oids(const ForgeRequest& request) {
    std::vector<std::string> oids;
    const auto body = boost::json::parse(request.body);
    for (const auto& [name, oid] : body.at("variables").as_object())
      if (commit_variable(name, 'o')) oids.emplace_back(oid.as_string());
    return oids;
  }

  std::expected<std::vector<model::AuthorAvatar>, forge::ForgeError> avatars(std::vector<std::string> emails,
                                                                             std::vector<std::string> stale = {},
                                                                             model::ForgeRemote remote = {}) {
    // An empty host means the GitHub fixture remote; resolve runs with the default deadline of
    // 2000 ms.
    if (remote.host.empty()) remote = github_;
    return run(resolve(cache(), repository_, remote, std::string(token), std::move(emails), std::move(stale)));
  }

  fs::path repository_;
  std::map<std::string, std::string> oids_;  // commit id -> author e-mail
};

TEST_F(CommitAvatars, AskedOnceThenAnsweredFromTheStore) {
  // dave's commit stays local, "unknown" has no @, and " Ann@X " matches ann@x after cleaning, so
  // three commits are asked about. bob has no account: he appears in the store but not in the
  // result.
  commits({"ann@x", "bob@x", "carol@x"}, {"dave@x"});
  github_accounts({{"ann@x", {"ann", "https://avatars.githubusercontent.com/u/1"}},
                   {"carol@x", {"carol", "https://ghe.test/c.png"}}});
  forge_.route({.path = "/c.png", .answers = {picture(png)}});

  const std::vector<model::AuthorAvatar> expected = {{"ann@x", "ann", "https://avatars.githubusercontent.com/u/1"},
                                                     {"carol@x", "carol", png_url}};
  auto first = avatars({" Ann@X ", "bob@x", "carol@x", "dave@x", "ann@x", "unknown"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, expected);
  const auto graphql = requests_for("/api/graphql");
  ASSERT_EQ(graphql.size(), 1u);
  EXPECT_EQ(graphql[0].header("authorization"), "Bearer " + std::string(token));
  EXPECT_EQ(asked_oids(graphql[0]).size(), 3u);  // dave's commit is not on the remote
  EXPECT_EQ(requests_for("/c.png").size(), 1u);

  const std::uint64_t now = base::epoch_seconds(clock_.system_now());
  const Store store = load(data(), "ghe.test");
  EXPECT_EQ(store.entries, (std::map<std::string, Entry>{
                               {"ann@x", {"ann", "https://avatars.githubusercontent.com/u/1", now}},
                               {"bob@x", {std::nullopt, std::nullopt, now}},
                               {"carol@x", {"carol", "https://ghe.test/c.png", now}},
                           }));
  EXPECT_EQ(mode_of(store_path(data(), "ghe.test")), 0600u);

  // Within their lifetimes nothing is asked or downloaded again.
  forge_.clear_requests();
  auto again = avatars({"ann@x", "bob@x", "carol@x", "dave@x"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);
  EXPECT_TRUE(forge_.requests().empty());

  // Eight days on, the answer without an account is asked again; so is a stale one.
  clock_.advance(8 * 24h);
  auto later = avatars({"ann@x", "bob@x", "carol@x"}, {"CAROL@x"});
  ASSERT_TRUE(later);
  const auto asked = requests_for("/api/graphql");
  ASSERT_EQ(asked.size(), 1u);
  std::vector<std::string> asked_emails;
  for (const auto& oid : asked_oids(asked[0])) asked_emails.push_back(oids_.at(oid));
  EXPECT_EQ(asked_emails, (std::vector<std::string>{"bob@x", "carol@x"}));
}

TEST_F(CommitAvatars, ChunksAreAskedInTurnAndAFailureKeepsTheEarlierAnswers) {
  std::vector<std::string> emails;
  std::map<std::string, std::pair<std::string, std::string>> accounts;
  for (int i = 0; i < 61; ++i) {
    emails.push_back("e" + std::to_string(i) + "@x");
    accounts[emails.back()] = {"u" + std::to_string(i), "https://avatars.githubusercontent.com/u/" + std::to_string(i)};
  }
  commits(emails);
  github_accounts(accounts);
  auto all = avatars(emails);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 61u);
  const auto chunks = requests_for("/api/graphql");
  ASSERT_EQ(chunks.size(), 2u);
  // The 61 commits go out in chunks of 50 and 11.
  EXPECT_EQ(asked_oids(chunks[0]).size(), 50u);
  EXPECT_EQ(asked_oids(chunks[1]).size(), 11u);

  // Everything is due again; the second chunk fails: the first chunk's answers are kept.
  forge_.clear_requests();
  const std::uint64_t first_checked = base::epoch_seconds(clock_.system_now());
  // After 31 days every entry is due, since each one has a login.
  clock_.advance(31 * 24h);
  // fail_at 1 fails the second chunk. The first 50 entries get a new checked stamp, the last 11
  // keep their first one, and the call still succeeds with all 61 answers from the store.
  github_accounts(accounts, 1);
  auto partly = avatars(emails);
  ASSERT_TRUE(partly) << partly.error().message();
  EXPECT_EQ(partly->size(), 61u);
  EXPECT_EQ(requests_for("/api/graphql").size(), 2u);
  const Store store = load(data(), "ghe.test");
  const std::uint64_t now = base::epoch_seconds(clock_.system_now());
  for (int i = 0; i < 61; ++i)
    EXPECT_EQ(store.entries.at(emails[i]).checked, i < 50 ? now : first_checked) << emails[i];
}

// GitLab sends ten commits per request, so 25 commits give chunks of 10, 10 and 5, using rN
// variables, the project path and the PRIVATE-TOKEN header. The empty repository answer yields no
// avatars.
TEST_F(CommitAvatars, GitLabAsksTenAtATime) {
  std::vector<std::string> emails;
  for (int i = 0; i < 25; ++i) emails.push_back("g" + std::to_string(i) + "@x");
  commits(emails);
  forge_.route({.method = "POST", .path = "/api/graphql", .answers = {test_support::json_answer(200, R"({"data":{"project":{"repository":{}}}})")}});
  auto answered = avatars(emails, {}, gitlab_);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_TRUE(answered->empty());
  const auto chunks = requests_for("/api/graphql");
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.header("private-token"), token);
    const boost::json::value body = boost::json::parse(chunk.body);
    std::size_t commits = 0;
    for (const auto& [name, value] : body.at("variables").as_object())
      if (commit_variable(name, 'r')) ++commits;
    sizes.push_back(commits);
    EXPECT_EQ(body.at("variables").at("path"), "g/r");
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
}

TEST_F(CommitAvatars, AStoreThatCannotBeSavedFailsTheCall) {
  commits({"ann@x"});
  github_accounts({{"ann@x", {"ann", "https://avatars.githubusercontent.com/u/1"}}});
  // Because a folder sits where the store file goes, the save fails and resolve returns an Io
  // error instead of the answers.
  fs::create_directories(store_path(data(), "ghe.test"));  // a folder where the file goes
  auto failed = avatars({"ann@x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), forge::ForgeError::Kind::Io);

  model::ForgeRemote refused = github_;
  refused.host = "Bad Host";
  auto refusal = avatars({"ann@x"}, {}, refused);
  ASSERT_FALSE(refusal);
  // An invalid remote host fails the call with a message that quotes the host.
  EXPECT_EQ(refusal.error().message(), R"("Bad Host" is not a host name.)");
}

}  // namespace

}  // namespace forge_avatars_test
