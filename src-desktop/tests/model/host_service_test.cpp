/*
 * Checks the JSON forms of the host service records: the update status with its error codes and
 * channel, the remote server config and its records, and host power. Writers are pinned by
 * whole-string comparison. The readers read_update_channel and read_remote_config are checked both
 * for the inputs they accept and for the inputs they refuse, including part of each refusal
 * message.
 */
#include "model/host_service.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace model_host_service_test {

namespace {

using model::UpdateStatus;

TEST(UpdateStatusJson, CarriesAllTenKeysWithNullsForWhatIsAbsent) {
  // Only current_version is given, so the expected text shows the defaults of the other nine keys.
  // These are revision 0, the stable channel, install at launch on and the idle phase, with null
  // for update, totalBytes and error.
  UpdateStatus status{.current_version = "0.1.3"};
  EXPECT_EQ(model::to_json(status),
            R"({"revision":0,"enabled":false,"channel":"stable","installAtLaunch":true,"currentVersion":"0.1.3",)"
            R"("phase":"idle","update":null,"downloadedBytes":0,"totalBytes":null,"error":null})");

  // The largest std::uint64_t revision must come out digit for digit.
  status.revision = 18446744073709551615u;
  status.channel = model::UpdateChannel::nightly;
  status.phase = model::UpdatePhase::downloading;
  status.update = model::UpdateInfo{.version = "0.2.0", .body = std::nullopt};
  status.downloaded_bytes = 4096;
  status.total_bytes = 8192;
  status.error = model::UpdateError::download;
  // Release notes that are missing stay a key with null; the error is its bare code.
  EXPECT_EQ(model::to_json(status),
            R"({"revision":18446744073709551615,"enabled":false,"channel":"nightly","installAtLaunch":true,)"
            R"("currentVersion":"0.1.3","phase":"downloading","update":{"version":"0.2.0","body":null},)"
            R"("downloadedBytes":4096,"totalBytes":8192,"error":"download"})");
}

TEST(UpdateErrorJson, IsTheBareCodeString) {
  // One row per listed error code; each row requires update_error_code and to_json_value to agree
  // on the same bare string.
  const std::pair<model::UpdateError, std::string_view> cases[] = {
      {model::UpdateError::disabled, "disabled"}, {model::UpdateError::busy, "busy"},
      {model::UpdateError::missing, "missing"},   {model::UpdateError::settings, "settings"},
      {model::UpdateError::check, "check"},       {model::UpdateError::download, "download"},
      {model::UpdateError::install, "install"},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(model::update_error_code(error), code);
    EXPECT_EQ(model::to_json_value(error), boost::json::value(code));
  }
}

TEST(UpdateChannelJson, ReadsTheTwoNamesAndTheirObjectForm) {
  // Whitespace around the quoted name is accepted, and the one-key object form whose value is null
  // reads as that name.
  EXPECT_EQ(model::read_update_channel("\n\"nightly\"  ").value(), model::UpdateChannel::nightly);
  EXPECT_EQ(model::read_update_channel(R"({"stable":null})").value(), model::UpdateChannel::stable);
  // The refused inputs are an unknown name, a wrongly cased name, a non-string, an object with a
  // non-null value, trailing text after a valid name, and empty input.
  for (std::string_view bad : {R"("beta")", R"("Stable")", "true", R"({"stable":1})", R"("stable" x)", ""}) {
    EXPECT_FALSE(model::read_update_channel(bad).has_value()) << bad;
  }
}

TEST(RemoteConfigJson, RefusesUnknownMissingDuplicateAndOutOfRangeKeys) {
  // Port 65535 is accepted here and port 0 in the next read, which goes through
  // read_remote_config_value on an already parsed tree.
  const auto good = model::read_remote_config(R"({"host":"0.0.0.0","port":65535,"origins":["https://a.test"]})");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(*good, (model::RemoteConfig{"0.0.0.0", 65535, {"https://a.test"}}));
  EXPECT_TRUE(model::read_remote_config_value(boost::json::parse(R"({"host":"h","port":0,"origins":[]})")).has_value());

  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view said;  // a part of the error text
  };
  // said is searched with find, so an empty said only checks that the read failed. The other rows
  // also require the name of the extra, missing or repeated key to appear in the message.
  const Case cases[] = {
      {"extra key", R"({"host":"h","port":1,"origins":[],"tls":true})", "tls"},
      {"missing key", R"({"host":"h","origins":[]})", "port"},
      {"duplicate key", R"({"host":"h","host":"g","port":1,"origins":[]})", "host"},
      {"port too large", R"({"host":"h","port":65536,"origins":[]})", ""},
      {"negative port", R"({"host":"h","port":-1,"origins":[]})", ""},
      {"port as text", R"({"host":"h","port":"80","origins":[]})", ""},
      {"origin not text", R"({"host":"h","port":80,"origins":[1]})", ""},
  };
  for (const auto& c : cases) {
    const auto read = model::read_remote_config(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_NE(read.error().message.find(c.said), std::string::npos) << c.name << ": " << read.error().message;
  }
  // The unknown-field error names the three keys that are expected.
  const auto extra = model::read_remote_config(R"({"tls":1})");
  ASSERT_FALSE(extra.has_value());
  for (std::string_view key : {"host", "port", "origins"}) {
    EXPECT_NE(extra.error().message.find(key), std::string::npos) << extra.error().message;
  }
}

TEST(RemoteRecordsJson, StoppedServerHasNullConfigAndOnlyTheStartCarriesTheToken) {
  // A stopped status writes config as null instead of omitting the key.
  EXPECT_EQ(model::to_json(model::RemoteStatus{}), R"({"running":false,"config":null})");
  // Only the started record adds token beside the nested status; the plain status text above has
  // no such key.
  const model::RemoteStarted started{
      .status = {.running = true, .config = model::RemoteConfig{"127.0.0.1", 8080, {"http://a.test:8080"}}},
      .token = "t0k"};
  EXPECT_EQ(model::to_json(started),
            R"({"status":{"running":true,"config":{"host":"127.0.0.1","port":8080,"origins":["http://a.test:8080"]}},)"
            R"("token":"t0k"})");
}

TEST(HostPowerJson, TheKeyIsAlwaysPresent) {
  // A default HostPower has no battery reading and writes null; true and false are written as
  // booleans.
  EXPECT_EQ(model::to_json(model::HostPower{}), R"({"onBattery":null})");
  EXPECT_EQ(model::to_json(model::HostPower{true}), R"({"onBattery":true})");
  EXPECT_EQ(model::to_json(model::HostPower{false}), R"({"onBattery":false})");
}

}  // namespace

}  // namespace model_host_service_test
