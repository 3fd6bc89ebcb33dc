// The six update commands through the router, over a real update service whose feed and package
// host is the HTTPS fake: their guards in order, the bare codes they fail with, and the events the
// application sends.

#include "commands/host/updates.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "host/updater/updates.hpp"
#include "support/fake_forge.hpp"
#include "support/update_signing.hpp"

namespace commands_host_updates_test {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using commands_test::Call;
using test_support::json_answer;

// Tests skip when minisign is missing, because every offered package must be signed. Each test
// gets its own data folder under the fixture's folder.
class UpdateCommands : public testing::Test {
 protected:
  void SetUp() override {
    if (!update_signing::available()) GTEST_SKIP() << "minisign is not installed";
    commands::register_all(router_);
    std::filesystem::create_directories(data_);
  }

  // The service as start-up opens it, under `identifier`, its events sent by the application.
  void open(std::string_view identifier = "app.vantrel.desktop") {
    // Only the identifier equal to official_identifier gives a working process; "app.vantrel.dev"
    // below gives a disabled one. The HTTP settings trust the fake's CA and send updates.test to
    // the fake server.
    host::updater::UpdatesOptions options;
    options.official_identifier = "app.vantrel.desktop";
    options.feed = "https://updates.test/update/t";
    options.facility.public_key = update_signing::committed_key().build_key();
    options.facility.http = {.extra_ca_file = server_.ca_file(), .connect_to = {server_.connect_to("updates.test")}};
    options.facility.executable = fixture_.folder() / "bin" / "vantrel";
    // Held weakly, as start-up holds it: the service is a state of the application itself.
    options.emit = [weak = fixture_.app().downgrade()](const model::UpdateStatus& status) {
      if (const auto app = weak.lock()) (void)app->emit(host::updater::status_event, model::to_json_value(status));
    };
    fixture_.app().manage(std::make_shared<host::updater::Updates>(
        host::updater::Updates::open(data_, "0.1.3", identifier, fixture_.runtime(), std::move(options))));
  }
  void offer(const std::string& package, test_support::ForgeAnswer served = {}) {
    // The feed path is the feed URL's path plus "vantrel/linux-<arch>/<current version>". The
    // answer offers 0.2.0 with a minisign signature over `package`.
    const auto path = "/update/t/vantrel/linux-" + std::string(host::updater::build_arch()) + "/0.1.3";
    json::object answer{{"version", "0.2.0"},
                        {"notes", nullptr},
                        {"url", "https://updates.test/packages/0.2.0"},
                        {"signature", update_signing::sign(update_signing::committed_key(), fixture_.folder(), package)}};
    server_.route({.path = path, .answers = {json_answer(200, json::serialize(answer))}});
    // The package route always answers 200, with `package` as its body unless the caller gave one;
    // only extras such as a drip come from the caller.
    served.status = 200;
    if (served.body.empty()) served.body = package;
    server_.route({.path = "/packages/0.2.0", .answers = {served}});
  }

  shell::Answer call(const std::string& command, const json::object& args = {}) {
    Call c(command, json::serialize(args));
    EXPECT_TRUE(router_.dispatch(fixture_.app(), c.invocation)) << command;
    return c.get().answer;
  }
  static json::value value(const shell::Answer& answer) {
    if (!answer) throw std::runtime_error("failed: " + json::serialize(answer.error()));
    return *answer;
  }
  static std::string phase(const shell::Answer& answer) { return std::string(value(answer).at("phase").as_string()); }
  // Collects the "app-update-status" payloads the application sends within the window, 300ms
  // unless given.
  std::vector<json::value> events(std::chrono::milliseconds window = 300ms) {
    return fixture_.event_payloads("app-update-status", window);
  }

  commands_test::AppFixture fixture_;
  std::filesystem::path data_ = fixture_.folder() / "data";
  test_support::FakeForge server_{test_support::Tls{{"updates.test"}}};
  commands::Router router_;
};

// Before any check the status is idle at revision 0. Downloading with nothing offered fails with
// the bare JSON string "missing", not an object, and sends no event.
TEST_F(UpdateCommands, TheFirstStatusAndTheFailuresAsBareCodes) {
  open();
  const auto first = value(call("get_update_status"));
  EXPECT_EQ(first.at("revision"), 0);
  EXPECT_EQ(first.at("phase"), "idle");
  // Nothing held: a download is "missing", answered as the bare JSON string.
  const auto missing = call("download_app_update");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), json::value("missing"));
  EXPECT_TRUE(events().empty());
}

// Under a non-official identifier the three operations fail with "disabled" without a single
// request reaching the server. The two settings still change, are written as JSON files and each
// send an event, so the second event carries revision 2.
TEST_F(UpdateCommands, ADisabledProcessRefusesTheOperationsButKeepsItsSettings) {
  open("app.vantrel.dev");
  for (const auto* command : {"check_app_update", "download_app_update", "install_app_update"}) {
    const auto refused = call(command);
    ASSERT_FALSE(refused.has_value()) << command;
    EXPECT_EQ(refused.error(), json::value("disabled")) << command;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(value(call("set_update_channel", {{"channel", "nightly"}})).at("channel"), "nightly");
  EXPECT_EQ(value(call("set_install_at_launch", {{"enabled", false}})).at("installAtLaunch"), false);
  EXPECT_EQ(update_signing::read_text(data_ / "update-channel.json"), R"("nightly")");
  EXPECT_EQ(update_signing::read_text(data_ / "update-at-launch.json"), "false");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at("revision"), 2);
  // A channel other than the two names never reaches the body.
  EXPECT_FALSE(call("set_update_channel", {{"channel", "beta"}}).has_value());
}

TEST_F(UpdateCommands, TwoChecksAtOnceOneIsBusy) {
  open();
  // The feed answers 204 after 500ms, so the first check is still running when the second arrives
  // 100ms later.
  server_.route({.path = "/update/t/vantrel/linux-" + std::string(host::updater::build_arch()) + "/0.1.3",
                 .answers = {{.status = 204, .delay = 500ms}}});
  Call first("check_app_update");
  Call second("check_app_update");
  ASSERT_TRUE(router_.dispatch(fixture_.app(), first.invocation));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(router_.dispatch(fixture_.app(), second.invocation));
  const auto a = first.get().answer;
  const auto b = second.get().answer;
  ASSERT_TRUE(a.has_value());
  // The first check finishes "current", since 204 means no update; the second is refused with
  // "busy".
  EXPECT_EQ(phase(a), "current");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), json::value("busy"));
}

// Check gives "available" and download gives "ready". The repeated download answers the very same
// status, revision included.
TEST_F(UpdateCommands, AChannelChangeDropsAReadyPackage) {
  open();
  offer("package");
  EXPECT_EQ(phase(call("check_app_update")), "available");
  EXPECT_EQ(phase(call("download_app_update")), "ready");
  // Downloading again while ready answers at once, unchanged.
  const auto before = value(call("get_update_status"));
  EXPECT_EQ(value(call("download_app_update")), before);
  // A channel change drops the ready package: the phase returns to idle with a null update, and
  // install then fails with "missing".
  const auto changed = value(call("set_update_channel", {{"channel", "stable"}}));
  EXPECT_EQ(changed.at("phase"), "idle");
  EXPECT_TRUE(changed.at("update").is_null());
  const auto install = call("install_app_update");
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error(), json::value("missing"));
}

TEST_F(UpdateCommands, DuringADownloadTheChannelIsBusyButTheLaunchFlagChanges) {
  open();
  // 3000 bytes dripped 300 at a time every 100ms take about a second, so 300ms in, the download is
  // still running.
  offer(std::string(3000, 'p'), {.drip = test_support::Drip{300, 100ms}});
  EXPECT_EQ(phase(call("check_app_update")), "available");
  // Gathers the check's events before the download starts; the result is not used.
  events();
  Call downloading("download_app_update");
  ASSERT_TRUE(router_.dispatch(fixture_.app(), downloading.invocation));
  std::this_thread::sleep_for(300ms);
  const auto busy = call("set_update_channel", {{"channel", "nightly"}});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), json::value("busy"));
  // The busy channel change writes nothing to disk.
  EXPECT_FALSE(std::filesystem::exists(data_ / "update-channel.json"));
  // The launch flag is accepted mid-download. The answer still shows "downloading", and the
  // download later ends "ready".
  const auto flag = value(call("set_install_at_launch", {{"enabled", false}}));
  EXPECT_EQ(flag.at("phase"), "downloading");
  EXPECT_EQ(flag.at("installAtLaunch"), false);
  EXPECT_EQ(phase(downloading.get().answer), "ready");
}

}  // namespace

}  // namespace commands_host_updates_test
