// The updater facility against the HTTPS fake as feed and package host, with packages signed at test
// time by the real minisign: what a check accepts, what a download keeps, and an installation that
// either replaces the executable whole or leaves it byte for byte as it was.

#include "host/updater/facility.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/updater/minisign.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_forge.hpp"
#include "support/update_signing.hpp"

namespace host_updater_facility_test {

namespace {

using namespace std::chrono_literals;
using host::updater::FacilityError;
using host::updater::FeedUpdate;
using test_support::json_answer;

// Feed address template; the facility fills {{target}}, {{arch}} and {{current_version}}, which
// feed_path spells out as linux, the build architecture and 0.1.3.
const std::string endpoint = "https://updates.test/update/t/vantrel/{{target}}-{{arch}}/{{current_version}}";

class UpdateFacility : public testing::Test {
 protected:
  void SetUp() override {
    // Packages are signed with the real minisign at test time, so without it every test here is
    // skipped.
    if (!update_signing::available()) GTEST_SKIP() << "minisign is not installed";
  }

  host::updater::FacilityOptions options() {
    host::updater::FacilityOptions made;
    // The committed test key, in the form build_key gives.
    made.public_key = update_signing::committed_key().build_key();
    made.current_version = "0.1.3";
    made.http = {.extra_ca_file = server.ca_file(),
                 .connect_to = {server.connect_to("updates.test"), server.connect_to("elsewhere.test")}};
    // The executable lives in dir/bin, and only the installation tests create it.
    made.executable = dir / "bin" / "vantrel";
    return made;
  }
  std::string feed_path() const { return "/update/t/vantrel/linux-" + std::string(host::updater::build_arch()) + "/0.1.3"; }
  void offer(const std::string& version, const std::string& url, const std::string& signature = "sig") {
    boost::json::object answer{{"version", version}, {"notes", nullptr}, {"url", url}, {"signature", signature}};
    // Replaces the feed route with one JSON update whose notes stay null.
    server.route({.path = feed_path(), .answers = {json_answer(200, boost::json::serialize(answer))}});
  }
  FeedUpdate signed_package(const std::string& bytes, bool legacy = false) {
    server.route({.path = "/packages/vantrel", .answers = {{.status = 200, .body = bytes}}});
    return {.version = "0.2.0",
            .url = "https://updates.test/packages/vantrel",
            .signature = update_signing::sign(update_signing::committed_key(), dir.path(), bytes, legacy)};
  }

  os_test::TempDir dir;
  test_support::FakeForge server{test_support::Tls{{"updates.test", "elsewhere.test"}}};
};

TEST_F(UpdateFacility, TheFeedIsAskedWithItsPlaceholdersFilled) {
  // 204 means no update, so check succeeds with an empty optional.
  server.route({.path = feed_path(), .answers = {{.status = 204}}});
  const host::updater::Facility facility(options());
  const auto none = facility.check(endpoint, 5s);
  // check returns an expected whose value is an optional update, with detail explaining an error.
  ASSERT_TRUE(none.has_value()) << none.error().detail;
  EXPECT_FALSE(none->has_value());

  offer("0.2.0", "https://updates.test/packages/vantrel");
  const auto found = facility.check(endpoint, 5s);
  ASSERT_TRUE(found.has_value()) << found.error().detail;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->notes, std::nullopt);
  // The last request hit the filled-in path.
  EXPECT_EQ(server.requests().back().path, feed_path());
}

TEST_F(UpdateFacility, ACheckRefusesWhatCouldLeadElsewhereOrBackwards) {
  struct Case {
    std::string name;
    std::function<void()> serve;
    FacilityError::Kind kind;
  };
  // Wraps one raw answer for the feed path as a case's setup.
  const auto answer = [&](test_support::ForgeAnswer a) {
    return [this, a] { server.route({.path = feed_path(), .answers = {a}}); };
  };
  const Case cases[] = {
      {"an older version", [&] { offer("0.1.2", "https://updates.test/p"); }, FacilityError::Kind::version},
      {"the same version", [&] { offer("0.1.3", "https://updates.test/p"); }, FacilityError::Kind::version},
      {"no version at all", [&] { offer("latest", "https://updates.test/p"); }, FacilityError::Kind::version},
      {"a package on another host", [&] { offer("0.2.0", "https://elsewhere.test/p"); }, FacilityError::Kind::answer},
      {"a package over http", [&] { offer("0.2.0", "http://updates.test/p"); }, FacilityError::Kind::answer},
      {"a package on another port", [&] { offer("0.2.0", "https://updates.test:8443/p"); }, FacilityError::Kind::answer},
      {"a redirect", answer({.status = 302, .headers = {{"Location", "https://elsewhere.test/feed"}}}),
       FacilityError::Kind::request},
      {"a server error", answer(test_support::html_page(503)), FacilityError::Kind::request},
      {"an answer over 1 MiB", answer(test_support::oversize_json(1024 * 1024 + 10)), FacilityError::Kind::request},
      {"an answer that is not an update", answer(json_answer(200, R"({"version":"0.2.0"})")),
       FacilityError::Kind::answer},
  };
  const host::updater::Facility facility(options());
  for (const auto& c : cases) {
    // Clears the previous case's route so each case sees only its own answer.
    server.clear_routes();
    c.serve();
    const auto checked = facility.check(endpoint, 5s);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().kind, c.kind) << c.name << ": " << checked.error().detail;
  }
}

TEST_F(UpdateFacility, WithoutAPublicKeyNothingIsAsked) {
  auto without = options();
  without.public_key.clear();
  const host::updater::Facility facility(without);
  // Without a key the check ends before any request is made, as the empty request log confirms.
  const auto checked = facility.check(endpoint, 5s);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, FacilityError::Kind::no_key);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateFacility, ADownloadAnswersOnlyBytesThatVerify) {
  const std::string package = "#!/bin/sh\necho new\n";
  const host::updater::Facility facility(options());
  for (const bool legacy : {false, true}) {
    std::size_t reported = 0;
    const auto fetched = facility.download(signed_package(package, legacy),
                                           [&](std::size_t bytes, std::optional<std::uint64_t>) { reported += bytes; });
    ASSERT_TRUE(fetched.has_value()) << fetched.error().detail;
    // Both the default and legacy signature forms yield the bytes unchanged.
    EXPECT_EQ(*fetched, package);
    EXPECT_EQ(reported, package.size());
  }
}

TEST_F(UpdateFacility, ADownloadThatDoesNotVerifyIsRefused) {
  const std::string package = "#!/bin/sh\necho new\n";
  const host::updater::Facility facility(options());
  const auto good = signed_package(package);
  const auto other_key = update_signing::make_key(dir.path());

  struct Case {
    std::string name;
    FeedUpdate update;
    std::string served;
  };
  auto with_signature = [&](std::string signature) {
    auto update = good;
    update.signature = std::move(signature);
    return update;
  };
  // The trusted comment (the untrusted one above it is covered by nothing).
  std::string edited_comment = good.signature;
  // 18 is the length of the searched text, newline included, so x goes just before the comment's
  // first character.
  edited_comment.insert(edited_comment.find("\ntrusted comment: ") + 18, "x");
  std::string flipped = package;
  // Toggles the lowest bit of the fourth byte.
  flipped[3] ^= 1;
  const Case cases[] = {
      {"a flipped byte", good, flipped},
      {"another key", with_signature(update_signing::sign(other_key, dir.path(), package)), package},
      {"an edited trusted comment", with_signature(edited_comment), package},
      {"a truncated signature", with_signature(good.signature.substr(0, good.signature.size() / 2)), package},
      {"a truncated package", good, package.substr(0, 5)},
  };
  for (const auto& c : cases) {
    // Each case serves its own bytes under the same path.
    server.route({.path = "/packages/vantrel", .answers = {{.status = 200, .body = c.served}}});
    const auto fetched = facility.download(c.update, {});
    ASSERT_FALSE(fetched.has_value()) << c.name;
    // Each tampering, whether of the bytes or of the signature, must fail as a signature error
    // rather than answer bytes.
    EXPECT_EQ(fetched.error().kind, FacilityError::Kind::signature) << c.name << ": " << fetched.error().detail;
  }
}

TEST_F(UpdateFacility, ADownloadNeitherFollowsARedirectNorOverrunsItsCap) {
  auto small = options();
  // A cap of 64 bytes against a 65-byte package: one byte over is enough to refuse.
  small.max_package_bytes = 64;
  const host::updater::Facility facility(small);
  auto update = signed_package(std::string(65, 'x'));
  // An oversized body is a request error, not a signature one.
  EXPECT_EQ(facility.download(update, {}).error().kind, FacilityError::Kind::request);
  server.route({.path = "/packages/vantrel",
                .answers = {{.status = 302, .headers = {{"Location", "https://elsewhere.test/p"}}}}});
  EXPECT_EQ(facility.download(update, {}).error().kind, FacilityError::Kind::request);
  // No request reached /p, so the redirect to elsewhere.test was not followed.
  EXPECT_TRUE(std::none_of(server.requests().begin(), server.requests().end(),
                           [](const auto& request) { return request.path == "/p"; }));
}

TEST_F(UpdateFacility, AnInstallationReplacesTheExecutableWithItsMode) {
  const auto executable = dir / "bin" / "vantrel";
  std::filesystem::create_directories(executable.parent_path());
  std::ofstream(executable) << "old";
  // Mode 0750 on the old file is what the replacement must carry over.
  std::filesystem::permissions(executable, std::filesystem::perms(0750));
  const host::updater::Facility facility(options());
  ASSERT_TRUE(facility.install("new executable"));
  EXPECT_EQ(update_signing::read_text(executable), "new executable");
  struct stat st{};
  ASSERT_EQ(::stat(executable.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // One entry left in bin shows that no temporary file remains beside the executable.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(executable.parent_path()), {}), 1);
}

// A rename that cannot happen (a folder stands where the executable is expected to be replaced:
// here the "executable" is a folder with content) leaves everything as it was and no new file.
TEST_F(UpdateFacility, AFailedInstallationLeavesTheExecutableAsItWas) {
  auto at_folder = options();
  at_folder.executable = dir / "bin" / "vantrel";
  std::filesystem::create_directories(at_folder.executable / "inside");
  const host::updater::Facility facility(at_folder);
  ASSERT_FALSE(facility.install("new executable"));
  EXPECT_TRUE(std::filesystem::is_directory(at_folder.executable / "inside"));
  // Still one entry in bin: the failed attempt left no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "bin"), {}), 1);

  auto gone = options();
  gone.executable = dir / "missing" / "vantrel";
  EXPECT_FALSE(host::updater::Facility(gone).install("x"));
  // A missing parent folder is not created by the attempt.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(UpdateKeys, TheBuildFormAndTheBareLineBothRead) {
  if (!update_signing::available()) GTEST_SKIP() << "minisign is not installed";
  const auto key = update_signing::committed_key();
  const auto from_build = host::updater::minisign::read_public_key(key.build_key());
  ASSERT_TRUE(from_build.has_value()) << from_build.error().reason;
  const auto text = update_signing::read_text(key.public_file);
  // The bare key is the public key file's second line, after its comment line.
  const auto line = text.substr(text.find('\n') + 1);
  const auto bare = host::updater::minisign::read_public_key(line);
  ASSERT_TRUE(bare.has_value()) << bare.error().reason;
  // Both forms decode to the same key bytes.
  EXPECT_EQ(bare->key, from_build->key);
  EXPECT_FALSE(host::updater::minisign::read_public_key("").has_value());
  // Empty text and text that holds no key are both refused.
  EXPECT_FALSE(host::updater::minisign::read_public_key("bm90IGEga2V5").has_value());
}

}  // namespace

}  // namespace host_updater_facility_test
