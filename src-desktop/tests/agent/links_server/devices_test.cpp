// The device routes: behind the agent gate (shut here unless the tests' fake simulator tool and
// agent-device package open it), each hands the calling chat to the device previews and answers
// their JSON with its keys sorted at every depth.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/devices/devices_support.hpp"
#include "agent/services/agent_services.hpp"
#include "links_fixture.hpp"

namespace agent_links_server_devices_test {

namespace {

using namespace links_test;
namespace json = boost::json;

// The body is compared byte for byte, so the wording here must match the server's exactly.
const std::string access_off =
    R"({"error":"Agent device access is turned off. Ask the user to enable device previews and agent device access in Settings → Agent options → Devices."})";

// Keys in ascending byte order at every depth.
bool sorted_keys(const json::value& value) {
  // Objects and arrays are walked recursively; any other value counts as sorted. Keys compare as
  // std::string_view, which orders by bytes. The test is strict, so a duplicate key also fails.
  if (const auto* object = value.if_object()) {
    std::string_view last;
    // first skips the comparison for the first key, before last holds one.
    bool first = true;
    for (const auto& [key, member] : *object) {
      if (!first && !(last < std::string_view(key))) return false;
      first = false;
      last = key;
      if (!sorted_keys(member)) return false;
    }
  }
  if (const auto* array = value.if_array())
    for (const auto& element : *array)
      if (!sorted_keys(element)) return false;
  return true;
}

class ShutGate : public LinksTest {};

TEST_F(ShutGate, EveryDeviceRouteSaysAccessIsOff) {
  const auto session = launch("thread-1", worktree.path());
  // With the gate shut, the session's environment must not carry the device tools variable at all.
  for (const auto& [name, value] : session.server.env) EXPECT_NE(name, "VANTREL_DEVICE_TOOLS");
  struct Case {
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> body;
  };
  // The routes get no body, an object, a null id and an array, so the refusal must not depend on
  // the body.
  for (const Case c : {Case{"GET", "/device/list", std::nullopt}, Case{"POST", "/device/open", "{}"},
                       Case{"POST", "/device/screenshot", R"({"deviceId":null})"},
                       Case{"POST", "/device/close", R"(["some-id",true])"}}) {
    const auto got = roundtrip(session.port, request(c.method, c.path, session.token, c.body));
    EXPECT_EQ(got.status, 400) << c.path;
    EXPECT_EQ(got.body, access_off) << c.path;
  }
}

// The fake simulator tool and login shell go on PATH before the runtime's threads exist.
struct FakeTools {
  test_support::FakeDevices tools;
  test_support::FakeLogin login;
};

// FakeTools is listed as the first base, so its members are built before LinksTest's members and
// outlive them.
class OpenGate : public FakeTools, public LinksTest {
 protected:
  OpenGate() {
    tools.set_state(test_support::phone_and_tablet());
    device_options = devices_test::test_options();
    // device_options must be set before this first services() call, because only that call builds
    // the services.
    auto& opened = services();
    // Saving the settings and granting agent access are the two steps that open the gate; each
    // step is checked to succeed.
    EXPECT_TRUE(opened.devices.save_settings(true, false).has_value());
    EXPECT_TRUE(block_on(opened.devices.set_agent_access(true)).has_value());
  }

  // Every reply, refusals included, is checked for its status and for keys sorted at every depth.
  json::value call(const Launched& session, std::string_view method, std::string_view path,
                   std::optional<std::string_view> body = std::nullopt, int status = 200) {
    const auto got = roundtrip(session.port, request(method, path, session.token, body), 60s);
    EXPECT_EQ(got.status, status) << path << ": " << got.body;
    auto parsed = json::parse(got.body);
    EXPECT_TRUE(sorted_keys(parsed)) << got.body;
    return parsed;
  }
};

TEST_F(OpenGate, AChatOpensShotsAndClosesItsDevice) {
  const auto session = launch("t1", worktree.path());
  bool offered = false;
  // offered is OR-ed over all variables, so the variable set to 1 may appear anywhere in the list.
  for (const auto& [name, value] : session.server.env) offered |= name == "VANTREL_DEVICE_TOOLS" && value == "1";
  EXPECT_TRUE(offered) << "a session is given the device tools while the gate is open";

  const auto listed = call(session, "GET", "/device/list");
  EXPECT_EQ(listed.at("devices").as_array().size(), 2u);
  EXPECT_EQ(listed.at("open"), json::array{});

  const auto opened = call(session, "POST", "/device/open", "{}");
  // The empty body leaves the choice of device to the route, which the test expects to be the
  // booted phone.
  EXPECT_EQ(opened.at("device").at("id").as_string(), devices_test::phone) << "the booted one";
  EXPECT_EQ(call(session, "GET", "/device/list").at("open").at(0).at("deviceId").as_string(), devices_test::phone);

  const auto shot = call(session, "POST", "/device/screenshot", "[]");
  EXPECT_EQ(shot.at("screenshot").at("mimeType"), "image/png");
  EXPECT_TRUE(fs::exists(std::string(shot.at("screenshot").at("path").as_string())));

  // Another chat cannot take the held device.
  const auto other = launch("t2", worktree.path());
  // The second chat names the held phone explicitly and must get a 400 error that mentions another
  // chat.
  const auto refused = call(other, "POST", "/device/open", R"({"deviceId":")" + std::string(devices_test::phone) + R"("})", 400);
  EXPECT_NE(refused.at("error").as_string().find("Another chat is using"), std::string::npos) << json::serialize(refused);

  // An array body: the device id, then the shut-down switch.
  EXPECT_EQ(call(session, "POST", "/device/close", R"([")" + std::string(devices_test::phone) + R"(",false])"),
            json::object{});
  EXPECT_EQ(call(session, "GET", "/device/list").at("open"), json::array{});
  // Once the phone is closed, the chat has no open device and a screenshot is refused.
  EXPECT_EQ(call(session, "POST", "/device/screenshot", "{}", 400).at("error"),
            "No device is open in this chat. Call device_open first.");
}

}  // namespace

}  // namespace agent_links_server_devices_test
