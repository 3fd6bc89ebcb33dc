// The update service over a fresh data folder, the HTTPS fake as feed and package host and packages
// signed by the real minisign: the settings files, the phases and their events, the busy and
// write-gate refusals, and the launch task with shrunken budgets.

#include "host/updater/updates.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/json.hpp>

#include "git/locks.hpp"
#include "host/updater/launch.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"
#include "support/update_signing.hpp"

namespace host_updater_updates_test {

namespace {

using namespace std::chrono_literals;
using model::UpdateError;
using model::UpdatePhase;
using model::UpdateStatus;
using test_support::json_answer;

// The identifier each service is opened with; options() also names it the official one, so
// services opened with it are enabled, while the tests that pass a different identifier get a
// disabled service.
constexpr std::string_view identifier = "app.vantrel.desktop";

// Each test gets a fresh temporary folder holding the data folder and an executable file whose
// text the install tests compare before and after.
class UpdateService : public testing::Test {
 protected:
  void SetUp() override {
    // Packages are signed with the external tool while the tests run, so without it no valid
    // signature can be made and every test is skipped rather than failed.
    if (!update_signing::available()) GTEST_SKIP() << "minisign is not installed";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(executable.parent_path());
    // "old executable" is the text a refused, failed or skipped install must leave in place.
    std::ofstream(executable) << "old executable";
  }

  // Options aimed at the fake HTTPS server: the feed's host name is routed to the local server,
  // its test CA is trusted, and the public key belongs to the same committed key that offer()
  // signs with.
  host::updater::UpdatesOptions options() {
    host::updater::UpdatesOptions made;
    made.official_identifier = std::string(identifier);
    made.feed = "https://updates.test/update/t";
    made.facility.public_key = update_signing::committed_key().build_key();
    made.facility.http = {.extra_ca_file = server.ca_file(), .connect_to = {server.connect_to("updates.test")}};
    made.facility.executable = executable;
    // emit can run on the runtime's threads while the test thread reads events, so this push and
    // taken_events share the mutex.
    made.emit = [this](const UpdateStatus& status) {
      const std::lock_guard hold(mutex);
      events.push_back(status);
    };
    // after_install only counts calls, so a test can tell whether an install went all the way
    // through.
    made.after_install = [this] { ++restarts; };
    // A short interval, so a download in the cycle test can publish progress between "downloading"
    // and "ready".
    made.timings.progress_every = 100ms;
    return made;
  }
  host::updater::Updates open(host::updater::UpdatesOptions made) {
    // Every service in these tests runs at version 0.1.3, the last segment of feed_path().
    return host::updater::Updates::open(data, "0.1.3", identifier, rt, std::move(made));
  }
  host::updater::Updates open() { return open(options()); }

  // The path the service is expected to request for version 0.1.3 on this architecture; the routes
  // added by offer() and offer_nothing() match only if it equals what the feed address expands to.
  std::string feed_path() const {
    return "/update/t/vantrel/linux-" + std::string(host::updater::build_arch()) + "/0.1.3";
  }
  // Routes the feed to offer version with a signature over package, and routes the package path to
  // served. When served has no body, the signed package is served; a test gives another body to
  // serve bytes that do not match the signature. The status is set to 200 whatever the caller
  // gave.
  void offer(const std::string& version, const std::string& package, test_support::ForgeAnswer served = {}) {
    boost::json::object answer{{"version", version},
                               {"notes", "Notes of " + version},
                               {"url", "https://updates.test/packages/" + version},
                               {"signature", update_signing::sign(update_signing::committed_key(), dir.path(), package)}};
    server.route({.path = feed_path(), .answers = {json_answer(200, boost::json::serialize(answer))}});
    if (served.body.empty()) served.body = package;
    served.status = 200;
    server.route({.path = "/packages/" + version, .answers = {served}});
  }
  // A 204 feed answer is what the tests expect the service to read as "no newer version" (phase
  // current).
  void offer_nothing() { server.route({.path = feed_path(), .answers = {{.status = 204}}}); }

  // Returns the collected events and empties the list, so each step of a test sees only the events
  // it caused.
  std::vector<UpdateStatus> taken_events() {
    const std::lock_guard hold(mutex);
    return std::exchange(events, {});
  }
  static std::vector<UpdatePhase> phases(const std::vector<UpdateStatus>& statuses) {
    std::vector<UpdatePhase> out;
    for (const auto& status : statuses) out.push_back(status.phase);
    return out;
  }
  // Counts recorded requests to one path, e.g. to show that a second download fetched nothing.
  std::size_t requests_to(const std::string& path) {
    const auto all = server.requests();
    return std::count_if(all.begin(), all.end(), [&](const auto& request) { return request.path == path; });
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread until the task finishes on the fixture's runtime.
    return rt.block_on(std::move(task));
  }

  // Declared before data and executable, which are built from it; members are initialised in
  // declaration order.
  os_test::TempDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path executable = dir / "bin" / "vantrel";
  test_support::FakeForge server{test_support::Tls{{"updates.test"}}};
  runtime::Runtime rt;
  std::mutex mutex;
  std::vector<UpdateStatus> events;
  // Atomic because after_install may run on a runtime thread while the launch tests poll it from
  // the test thread.
  std::atomic<int> restarts{0};
};

// ---- settings and the first status ----

TEST_F(UpdateService, SettingsFilesReadWithTheirDefaults) {
  // Each case writes or omits both settings files, then opens a service and checks the first
  // snapshot: parsed settings, the given version, revision 0, idle, no error.
  struct Case {
    std::string name;
    std::optional<std::string> channel_file;
    std::optional<std::string> at_launch_file;
    std::string version;
    model::UpdateChannel channel;
    bool at_launch;
  };
  // As expected here, with no channel file the channel follows the version (a "-nightly" version
  // gives nightly); an unknown name such as "beta", a quoted "false" or trailing text falls back
  // to those defaults; surrounding blanks are accepted, and the object form with a "nightly" key
  // reads as nightly.
  const Case cases[] = {
      {"no files", {}, {}, "1.4.0", model::UpdateChannel::stable, true},
      {"no files, a nightly version", {}, {}, "1.4.0-nightly.3", model::UpdateChannel::nightly, true},
      {"another channel name", R"("beta")", "false", "1.4.0-nightly.3", model::UpdateChannel::nightly, false},
      {"blanks around the name", "\n\"nightly\"  ", " true\n", "1.4.0", model::UpdateChannel::nightly, true},
      {"the object form", R"({"nightly":null})", "false", "1.4.0", model::UpdateChannel::nightly, false},
      {"false as a string", R"("stable")", R"("false")", "1.4.0", model::UpdateChannel::stable, true},
      {"trailing text", R"("nightly" x)", "false x", "1.4.0", model::UpdateChannel::stable, true},
  };
  for (const auto& c : cases) {
    // Both files are removed first, so no case sees the files written by the one before.
    std::filesystem::remove(data / "update-channel.json");
    std::filesystem::remove(data / "update-at-launch.json");
    if (c.channel_file) std::ofstream(data / "update-channel.json") << *c.channel_file;
    if (c.at_launch_file) std::ofstream(data / "update-at-launch.json") << *c.at_launch_file;
    const auto status = host::updater::Updates::open(data, c.version, identifier, rt, options()).snapshot();
    EXPECT_EQ(status.channel, c.channel) << c.name;
    EXPECT_EQ(status.install_at_launch, c.at_launch) << c.name;
    EXPECT_EQ(status.current_version, c.version) << c.name;
    EXPECT_EQ(status.revision, 0u) << c.name;
    EXPECT_EQ(status.phase, UpdatePhase::idle) << c.name;
    EXPECT_EQ(status.error, std::nullopt) << c.name;
  }
}

// Being enabled needs all three: the official identifier, a non-empty feed and a non-empty public
// key; each later open takes away exactly one.
TEST_F(UpdateService, EnabledOnlyUnderTheOfficialIdentifierWithFeedAndKey) {
  EXPECT_TRUE(open().snapshot().enabled);
  EXPECT_FALSE(host::updater::Updates::open(data, "0.1.3", "app.vantrel.dev", rt, options()).snapshot().enabled);
  auto no_feed = options();
  no_feed.feed.clear();
  EXPECT_FALSE(open(no_feed).snapshot().enabled);
  auto no_key = options();
  no_key.facility.public_key.clear();
  EXPECT_FALSE(open(no_key).snapshot().enabled);
}

TEST_F(UpdateService, TheFeedAddressPerChannel) {
  // The returned address keeps the placeholders for the updater to fill; the nightly flag only
  // appends the channel query.
  EXPECT_EQ(host::updater::endpoint("https://u.test/update/acct", false),
            "https://u.test/update/acct/vantrel/{{target}}-{{arch}}/{{current_version}}");
  EXPECT_EQ(host::updater::endpoint("https://u.test/update/acct", true),
            "https://u.test/update/acct/vantrel/{{target}}-{{arch}}/{{current_version}}?channel=nightly");
}

// Writes go through a temporary file beside the target, "update-channel.json.tmp".
TEST_F(UpdateService, AFailedSettingsWriteLeavesTheOldFile) {
  ASSERT_TRUE(host::updater::write_channel(data, model::UpdateChannel::nightly));
  EXPECT_EQ(update_signing::read_text(data / "update-channel.json"), R"("nightly")");
  ASSERT_TRUE(host::updater::write_install_at_launch(data, false));
  EXPECT_EQ(update_signing::read_text(data / "update-at-launch.json"), "false");
  // A folder where the temporary file would go.
  std::filesystem::create_directories(data / "update-channel.json.tmp" / "x");
  // With a non-empty directory at the temporary path the write reports the settings error, and the
  // file still holds the "nightly" written before.
  EXPECT_EQ(host::updater::write_channel(data, model::UpdateChannel::stable).error(), UpdateError::settings);
  EXPECT_EQ(update_signing::read_text(data / "update-channel.json"), R"("nightly")");
}

// ---- check, download, install ----

TEST_F(UpdateService, ACycleFromCheckToInstallPublishesEachStep) {
  // A shell script, so the installed executable's text can be compared with it byte for byte.
  const std::string package = "#!/bin/sh\necho new version\n";
  offer("0.2.0", package);
  auto updates = open();
  // The check's events are exactly "checking" then "available", and the returned status carries
  // the offered version and notes.
  const auto checked = run(host::updater::check(updates, 5s));
  EXPECT_EQ(checked.phase, UpdatePhase::available);
  EXPECT_EQ(checked.update, (model::UpdateInfo{"0.2.0", "Notes of 0.2.0"}));
  EXPECT_EQ(phases(taken_events()), (std::vector{UpdatePhase::checking, UpdatePhase::available}));

  const auto downloaded = run(host::updater::download(updates));
  ASSERT_TRUE(downloaded.has_value());
  EXPECT_EQ(downloaded->phase, UpdatePhase::ready);
  // The finished status counts every byte of the package.
  EXPECT_EQ(downloaded->downloaded_bytes, package.size());
  const auto during = taken_events();
  // At least "downloading", one progress event and "ready".
  ASSERT_GE(during.size(), 3u);
  EXPECT_EQ(during.front().phase, UpdatePhase::downloading);
  EXPECT_EQ(during.back().phase, UpdatePhase::ready);
  // Revisions rise by one per event, and the answer carries the last.
  for (std::size_t i = 1; i < during.size(); ++i) EXPECT_EQ(during[i].revision, during[i - 1].revision + 1);
  EXPECT_EQ(downloaded->revision, during.back().revision);

  // Downloading again while ready fetches nothing and publishes nothing.
  const auto again = run(host::updater::download(updates));
  EXPECT_EQ(again->revision, downloaded->revision);
  // One request in total: the package was fetched only by the first download.
  EXPECT_EQ(requests_to("/packages/0.2.0"), 1u);
  EXPECT_TRUE(taken_events().empty());

  // The status after install stays "installing"; the executable now holds the package and
  // after_install ran once.
  const auto installed = run(host::updater::install(updates));
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->phase, UpdatePhase::installing);
  EXPECT_EQ(phases(taken_events()), std::vector{UpdatePhase::installing});
  EXPECT_EQ(update_signing::read_text(executable), package);
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateService, ACheckWhileReadyKeepsThePackageOrDropsItForAnotherVersion) {
  offer("0.2.0", "package 0.2.0");
  auto updates = open();
  run(host::updater::check(updates, 5s));
  run(host::updater::download(updates));
  // Drops the events of the check and download so the next assertions see only the repeated
  // check's.
  taken_events();
  // The same version again: "ready", no "checking" event, the package kept.
  const auto same = run(host::updater::check(updates, 5s));
  EXPECT_EQ(same.phase, UpdatePhase::ready);
  EXPECT_EQ(phases(taken_events()), std::vector{UpdatePhase::ready});
  // A failing check while ready keeps "ready" and the earlier error.
  server.clear_routes();
  // clear_routes also removes the 0.2.0 package route, and the feed now answers 503, so the check
  // fails.
  server.route({.path = feed_path(), .answers = {test_support::html_page(503)}});
  const auto failed = run(host::updater::check(updates, 5s));
  EXPECT_EQ(failed.phase, UpdatePhase::ready);
  EXPECT_EQ(failed.error, std::nullopt);
  // Another version drops the package.
  offer("0.3.0", "package 0.3.0");
  const auto other = run(host::updater::check(updates, 5s));
  EXPECT_EQ(other.phase, UpdatePhase::available);
  EXPECT_EQ(other.update->version, "0.3.0");
  // "missing": the status is "available" with nothing downloaded, so the 0.2.0 package is no
  // longer held.
  EXPECT_EQ(run(host::updater::install(updates)).error(), UpdateError::missing);
  // No newer version: "current", the held update dropped.
  offer_nothing();
  const auto current = run(host::updater::check(updates, 5s));
  EXPECT_EQ(current.phase, UpdatePhase::current);
  EXPECT_EQ(current.update, std::nullopt);
  // With no held update, a download has nothing to fetch and reports "missing".
  EXPECT_EQ(run(host::updater::download(updates)).error(), UpdateError::missing);
}

TEST_F(UpdateService, AFailedCheckFallsBackAndRecordsCheck) {
  // The HTTP client does not follow redirects, so a 302 from the feed makes the check fail; the
  // phase goes back to idle, where it was, with error check.
  server.route({.path = feed_path(), .answers = {{.status = 302, .headers = {{"Location", "https://x.test/"}}}}});
  auto updates = open();
  const auto failed = run(host::updater::check(updates, 5s));
  EXPECT_EQ(failed.phase, UpdatePhase::idle);
  EXPECT_EQ(failed.error, UpdateError::check);
}

TEST_F(UpdateService, AFailedDownloadKeepsTheLastProgressAndRecordsDownload) {
  const std::string package(4000, 'p');
  // Forged: the served bytes differ from what was signed.
  offer("0.2.0", package, {.body = std::string(4000, 'q'), .drip = test_support::Drip{1000, 10ms}});
  auto updates = open();
  run(host::updater::check(updates, 5s));
  taken_events();
  const auto failed = run(host::updater::download(updates));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->phase, UpdatePhase::available);
  EXPECT_EQ(failed->error, UpdateError::download);
  const auto published = taken_events();
  ASSERT_GE(published.size(), 3u);
  // The last event is the failed status; the one before it is the last progress event, whose byte
  // counts the failed status keeps.
  const auto& last_progress = published[published.size() - 2];
  EXPECT_EQ(failed->downloaded_bytes, last_progress.downloaded_bytes);
  EXPECT_EQ(failed->total_bytes, last_progress.total_bytes);
  // The rejected package is not held, so install reports "missing" and the executable keeps its
  // old text.
  EXPECT_EQ(run(host::updater::install(updates)).error(), UpdateError::missing);
  EXPECT_EQ(update_signing::read_text(executable), "old executable");
}

TEST_F(UpdateService, ProgressIsPublishedAtMostEveryInterval) {
  const std::string package(4000, 'p');
  // 4000 bytes in pieces of 500 every 5 ms take about 40 ms, far below the 10 s interval set
  // below, so only the first piece's progress can be published.
  offer("0.2.0", package, {.drip = test_support::Drip{500, 5ms}});
  auto options_ = options();
  options_.timings.progress_every = 10s;
  auto updates = open(options_);
  run(host::updater::check(updates, 5s));
  taken_events();
  run(host::updater::download(updates));
  const auto published = taken_events();
  // "downloading", the first piece, "ready".
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[1].phase, UpdatePhase::downloading);
  EXPECT_GT(published[1].downloaded_bytes, 0u);
  // The total is already known at the first piece and equals the package size.
  EXPECT_EQ(published[1].total_bytes, std::optional<std::uint64_t>(package.size()));
  EXPECT_EQ(published[2].downloaded_bytes, package.size());
}

TEST_F(UpdateService, InstallIsRefusedWhileAGitWriteRunsAndRetriesAfterAFailure) {
  offer("0.2.0", "package");
  auto updates = open();
  {
    // A read hold on the git write gate stands for a running git write; install tries this gate
    // and refuses, while check and download still run under it.
    auto write = git::WRITE_GATE.try_read();
    ASSERT_TRUE(write);
    // The gate is tried before anything else: "busy" even with nothing downloaded.
    EXPECT_EQ(run(host::updater::install(updates)).error(), UpdateError::busy);
    run(host::updater::check(updates, 5s));
    run(host::updater::download(updates));
    taken_events();
    EXPECT_EQ(run(host::updater::install(updates)).error(), UpdateError::busy);
    // The refused install leaves phase ready and publishes nothing.
    EXPECT_EQ(updates.snapshot().phase, UpdatePhase::ready);
    EXPECT_TRUE(taken_events().empty());
  }
  // An executable that cannot be replaced: "installing", then "ready" with "install".
  std::filesystem::remove(executable);
  // A non-empty directory where the executable was makes the replacement fail.
  std::filesystem::create_directories(executable / "inside");
  const auto failed = run(host::updater::install(updates));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->phase, UpdatePhase::ready);
  EXPECT_EQ(failed->error, UpdateError::install);
  // The failed install publishes "installing", then goes back to "ready" with the install error,
  // keeping the package for a retry.
  EXPECT_EQ(phases(taken_events()), (std::vector{UpdatePhase::installing, UpdatePhase::ready}));
  EXPECT_EQ(restarts, 0);
  // A regular file again, so the retry with the still-held package succeeds.
  std::filesystem::remove_all(executable);
  std::ofstream(executable) << "old executable";
  const auto retried = run(host::updater::install(updates));
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->phase, UpdatePhase::installing);
  EXPECT_EQ(update_signing::read_text(executable), "package");
}

// ---- the launch task ----

TEST_F(UpdateService, TheLaunchTaskSettlesWithoutARequestWhenItMayNotInstall) {
  // With install at launch turned off, startup makes no request.
  std::ofstream(data / "update-at-launch.json") << "false";
  auto off = open();
  run(host::updater::startup(off));
  EXPECT_TRUE(server.requests().empty());
  std::filesystem::remove(data / "update-at-launch.json");

  // A non-official identifier disables the service, so startup makes no request.
  auto elsewhere = host::updater::Updates::open(data, "0.1.3", "app.vantrel.dev", rt, options());
  run(host::updater::startup(elsewhere));
  EXPECT_TRUE(server.requests().empty());

  auto no_file = options();
  // The executable's folder does not exist, and startup again makes no request.
  no_file.facility.executable = dir / "nowhere" / "vantrel";
  auto unreplaceable = open(no_file);
  run(host::updater::startup(unreplaceable));
  EXPECT_TRUE(server.requests().empty());

  // The task itself settles after each.
  auto task = open(no_file);
  // start runs the launch task in the background; startup_settled resolves once it settles, after
  // which settled() is true.
  host::updater::start(task);
  run(task.startup_settled());
  EXPECT_TRUE(task.settled());
}

TEST_F(UpdateService, TheLaunchTaskFindsNothingAndSettles) {
  offer_nothing();
  auto updates = open();
  host::updater::start(updates);
  run(updates.startup_settled());
  // Finding nothing leaves phase current, and try_busy succeeds, so the task has released the busy
  // lock.
  EXPECT_EQ(updates.snapshot().phase, UpdatePhase::current);
  EXPECT_TRUE(updates.try_busy().has_value());
}

TEST_F(UpdateService, TheLaunchTaskInstallsADownloadWithinTheBudgetAndNeverSettles) {
  offer("0.2.0", "launch package");
  auto updates = open();
  host::updater::start(updates);
  // Polls for up to 200 × 25 ms = 5 s for after_install to run.
  for (int i = 0; i < 200 && restarts == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(update_signing::read_text(executable), "launch package");
  std::this_thread::sleep_for(100ms);
  // After a launch install the task never settles, so anything waiting on startup_settled stays
  // waiting; the phase stays "installing".
  EXPECT_FALSE(updates.settled());
  EXPECT_EQ(updates.snapshot().phase, UpdatePhase::installing);
}

TEST_F(UpdateService, ADownloadPastTheBudgetSettlesAtTheDeadlineAndIsNotInstalled) {
  const std::string package(2000, 'p');
  // 2000 bytes in pieces of 200 every 100 ms take about 1 s, well past the 300 ms launch budget
  // set below, so settling must come from the deadline.
  offer("0.2.0", package, {.drip = test_support::Drip{200, 100ms}});
  auto slow = options();
  slow.timings.launch_budget = 300ms;
  auto updates = open(slow);
  const auto began = std::chrono::steady_clock::now();
  host::updater::start(updates);
  run(updates.startup_settled());
  // Settling near the 300 ms deadline, well before the download ends.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
  // The task still holds the busy lock while the download goes on.
  EXPECT_FALSE(updates.try_busy().has_value());
  // The download still finishes and reaches "ready", polled for up to 5 s.
  for (int i = 0; i < 200 && updates.snapshot().phase != UpdatePhase::ready; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(updates.snapshot().phase, UpdatePhase::ready);
  // Waits up to 1 s for the task to release the busy lock, so the checks below see its end: past
  // the budget it installs nothing.
  for (int i = 0; i < 40 && !updates.try_busy(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(update_signing::read_text(executable), "old executable");
}

}  // namespace

}  // namespace host_updater_updates_test
