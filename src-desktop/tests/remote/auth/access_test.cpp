/*
 * Tests the login gate of the remote server. Access::create builds the gate from its allowed
 * origins, the token, a clock and a secret source. login trades the exact token for a 64-character
 * session key, within a sliding window of 20 attempts a minute and a cap of 32 sessions. valid
 * checks keys against a one-day lifetime on the injected clock, and rotate and stop end every
 * session. allows, session_key, cookie and read_login judge the headers, cookies and login bodies,
 * and Gate's ManualClock lets each window and expiry be stepped to the second.
 */
#include "remote/auth/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/auth/routes.hpp"

namespace remote_auth_access_test {

using namespace std::chrono_literals;
using remote::Headers;
using remote::auth::Access;

// The token every Gate is made with. It is 64 bytes, so the near misses in
// OnlyTheExactTokenSignsIn differ from it by content, case or a single byte.
const std::string token(64, 'a');

// The gate is given a pointer to the clock member, and access is declared after clock. Members are
// destroyed in reverse order, so the gate goes before the clock it reads.
struct Gate {
  base::ManualClock clock;
  std::shared_ptr<Access> access;
  // The secret source defaults to the real generator, and passing no_entropy makes every secret
  // request fail. A failed create throws, so no test runs against a gate that was not made.
  explicit Gate(remote::auth::SecretSource secret = &remote::auth::secret) {
    auto made = Access::create({"http://127.0.0.1:7788"}, token, {.clock = &clock, .secret = secret});
    if (!made) throw std::runtime_error(made.error());
    access = std::move(*made);
  }
};

// A secret source that always fails with the library's no-token message. Key making at login and
// token making at rotation then both lack entropy.
std::expected<std::string, std::string> no_entropy() { return std::unexpected(std::string(remote::auth::no_token_text)); }

// Trace: 19 wrong attempts at t=0, then the right token at t=30 is the 20th and passes. The 21st
// at t=30 and another at t=59 get 429 and take no place. At t=60 the 19 from t=0 leave the window
// and only the t=30 login remains, so 19 wrong ones fit before the next refusal.
TEST(Login, TwentyAttemptsInAnySixtySecondsReachTheToken) {
  Gate gate;
  for (int i = 0; i < 19; ++i) EXPECT_EQ(gate.access->login("wrong"), std::unexpected(401u)) << i;
  gate.clock.advance(30s);
  // The twentieth attempt with the right token still gets through.
  const auto key = gate.access->login(token);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);
  EXPECT_TRUE(gate.access->valid(*key));
  // The twenty-first in the same minute is refused before the token is looked at, and not counted.
  EXPECT_EQ(gate.access->login(token), std::unexpected(429u));
  // At t=59 all 20 counted attempts are still inside the minute.
  gate.clock.advance(29s);
  EXPECT_EQ(gate.access->login(token), std::unexpected(429u));
  // Once the first 19 are a minute old, 19 places are free again (the refusals took none).
  gate.clock.advance(1s);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(gate.access->login("wrong"), std::unexpected(401u)) << i;
  // The window now holds the t=30 login plus 19 new attempts, 20 in all, so even the right token
  // is refused.
  EXPECT_EQ(gate.access->login(token), std::unexpected(429u));
}

TEST(Login, OnlyTheExactTokenSignsIn) {
  struct Case {
    std::string name;
    std::string offered;
  };
  // Each case misses the 64-byte token by length, content or case. The comparison does no trimming
  // and no case folding.
  const std::vector<Case> cases = {
      {"trailing newline (65 bytes)", token + "\n"},
      {"trailing blank (65 bytes)", token + " "},
      {"one byte short", token.substr(1)},
      {"same length, one digit off", std::string(63, 'a') + "b"},
      {"upper case", std::string(64, 'A')},
      {"empty", ""},
  };
  // A fresh gate for each case keeps every case's failed attempt out of the others' windows.
  for (const auto& c : cases) {
    Gate gate;
    EXPECT_EQ(gate.access->login(c.offered), std::unexpected(401u)) << c.name;
  }
}

// Trace: the jump comes before i=18, so attempts 0 to 17 run at t=0 and attempts 18 to 31 at t=61.
// Neither group reaches 20 attempts in one window, and all 32 get sessions.
TEST(Login, AtMostThirtyTwoSessionsLiveAtOnce) {
  Gate gate;
  std::vector<std::string> keys;
  for (int i = 0; i < 32; ++i) {
    if (i % 19 == 18) gate.clock.advance(61s);  // keep under the attempt window
    auto key = gate.access->login(token);
    ASSERT_TRUE(key.has_value()) << i;
    keys.push_back(*key);
  }
  // At t=122 every attempt is out of the window, so the 429 below comes from the 32-session cap
  // alone.
  gate.clock.advance(61s);
  EXPECT_EQ(gate.access->login(token), std::unexpected(429u));
  // A logout frees a place; so does an expiry.
  gate.access->logout(keys[5]);
  EXPECT_FALSE(gate.access->valid(keys[5]));
  EXPECT_TRUE(gate.access->login(token).has_value());
  // The freed place was taken again, so the cap is reached once more.
  EXPECT_EQ(gate.access->login(token), std::unexpected(429u));
  // A day after the last logins, every session has passed its lifetime, those from t=0 as well,
  // which frees every place.
  gate.clock.advance(86'400s);
  for (const auto& key : keys) EXPECT_FALSE(gate.access->valid(key));
  EXPECT_TRUE(gate.access->login(token).has_value());
}

// Traces the exact boundary: a key made at t=0 is valid at 86,399 s and invalid at 86,400 s, so
// the lifetime ends exclusively at one day.
TEST(Login, SessionsExpireAfterADayOfTheMonotonicClock) {
  Gate gate;
  const auto key = gate.access->login(token);
  ASSERT_TRUE(key.has_value());
  gate.clock.advance(86'399s);
  EXPECT_TRUE(gate.access->valid(*key));
  gate.clock.advance(1s);
  EXPECT_FALSE(gate.access->valid(*key));
}

// Each of the 20 logins passes the token check, fails to make a key and gets 500. Each still takes
// a place in the window, so the 21st gets 429.
TEST(Login, WithoutEntropyNoSessionIsMadeButTheAttemptCounts) {
  Gate gate(&no_entropy);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(gate.access->login(token), std::unexpected(500u));
  EXPECT_EQ(gate.access->login(token), std::unexpected(429u));
}

// 19 wrong attempts and one good login fill the window. After rotation the old token gets 401, not
// 429, which shows the window was emptied. That 401 plus 18 wrong attempts make 19, so the new
// token is the 20th and passes.
TEST(Gate, RotationEndsEverySessionAndForgetsTheAttempts) {
  Gate gate;
  for (int i = 0; i < 19; ++i) (void)gate.access->login("wrong");
  const auto key = gate.access->login(token);
  ASSERT_TRUE(key.has_value());
  // The watcher is taken before rotate, so has_changed reports that rotation itself.
  auto watcher = gate.access->watch();
  const auto rotated = gate.access->rotate();
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(*rotated, token);
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_FALSE(gate.access->valid(*key));
  EXPECT_EQ(gate.access->login(token), std::unexpected(401u));
  // The window starts again from zero: 19 more attempts and the new token still get through.
  for (int i = 0; i < 18; ++i) (void)gate.access->login("wrong");
  EXPECT_TRUE(gate.access->login(*rotated).has_value());
}

TEST(Gate, ARotationWithoutEntropyChangesNothing) {
  Gate starved(&no_entropy);
  (void)starved.access->login("wrong");
  // A failed rotation must leave the generation, the token and the attempt window exactly as they
  // were.
  const auto before = starved.access->generation();
  EXPECT_EQ(starved.access->rotate(), std::unexpected(std::string(remote::auth::no_token_text)));
  EXPECT_EQ(starved.access->generation(), before);
  // Still the old token (it reaches the key making, which has no entropy either), and the earlier
  // attempt still counts: 18 more fill the window.
  EXPECT_EQ(starved.access->login(token), std::unexpected(500u));
  for (int i = 0; i < 18; ++i) (void)starved.access->login("wrong");
  EXPECT_EQ(starved.access->login(token), std::unexpected(429u));
}

// stop raises the generation and ends sessions, and login then answers 503. allows still accepts a
// request from an allowed host, and session reports it as unauthenticated, so a stopped gate can
// still reply.
TEST(Gate, AStoppedGateOnlyAnswers) {
  Gate gate;
  const auto key = gate.access->login(token);
  ASSERT_TRUE(key.has_value());
  const auto before = gate.access->generation();
  gate.access->stop();
  EXPECT_GT(gate.access->generation(), before);
  EXPECT_FALSE(gate.access->valid(*key));
  EXPECT_EQ(gate.access->login(token), std::unexpected(503u));
  // The Host matches the origin the Gate was created with, and the cookie carries the key that
  // stop has just ended.
  const Headers headers{{"Host", "127.0.0.1:7788"}, {"Cookie", "torva_remote=" + *key}};
  EXPECT_TRUE(gate.access->allows(headers, false));
  EXPECT_EQ(remote::auth::session(*gate.access, headers).body, R"({"authenticated":false,"protocol":1})");
}

TEST(Gate, TheSessionKeyIsTheFirstFullLengthCookieOfTheFirstHeader) {
  const std::string key(64, 'k');
  const std::string other(64, 'o');
  struct Case {
    std::string name;
    Headers headers;
    std::optional<std::string> expected;
  };
  // Only the first Cookie header is read, split on ';'. Blanks are trimmed around each piece but
  // not around '=', and the name must match exactly in case. The first 64-character value wins,
  // and a byte outside visible ASCII anywhere in the header gives no key.
  const std::vector<Case> cases = {
      {"one cookie", {{"Cookie", "torva_remote=" + key}}, key},
      {"among others, blanks around pieces", {{"Cookie", "a=b;  torva_remote=" + key + " ; c=d"}}, key},
      {"63 characters", {{"Cookie", "torva_remote=" + key.substr(1)}}, std::nullopt},
      {"the first full-length one wins",
       {{"Cookie", "torva_remote=short; torva_remote=" + key + "; torva_remote=" + other}},
       key},
      {"only the first Cookie header counts", {{"Cookie", "a=b"}, {"Cookie", "torva_remote=" + key}}, std::nullopt},
      {"the name is case-sensitive", {{"Cookie", "Torva_Remote=" + key}}, std::nullopt},
      {"no blanks around =", {{"Cookie", "torva_remote =" + key}}, std::nullopt},
      {"not visible ASCII", {{"Cookie", "torva_remote=" + key + "; x=\x01"}}, std::nullopt},
      {"no cookie", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Access::session_key(c.headers), c.expected) << c.name;
}

TEST(Gate, HostAndOriginDecideWhoMayAsk) {
  // Created without options, so the real clock and secret source are used.
  auto made = Access::create({"http://192.168.1.20:7788", "https://10.0.0.5", "http://localhost:7788"}, token);
  ASSERT_TRUE(made.has_value());
  const auto& access = **made;
  struct Case {
    std::string name;
    Headers headers;
    bool origin_required;
    bool allowed;
  };
  // The Host must equal one allowed origin's host, with letters compared case-insensitively and
  // the default port left out. An Origin header, whenever present and whether required or not,
  // must match an allowed origin exactly, so case counts there. An empty Origin and "null" are
  // refused.
  const std::vector<Case> cases = {
      {"allowed host, no origin needed", {{"Host", "192.168.1.20:7788"}}, false, true},
      {"the host without its port", {{"Host", "192.168.1.20"}}, false, false},
      {"upper-case host letters", {{"Host", "LocalHost:7788"}}, false, true},
      {"default port left out", {{"Host", "10.0.0.5"}}, false, true},
      {"default port written", {{"Host", "10.0.0.5:443"}}, false, false},
      {"no host", {}, false, false},
      {"origin required and missing", {{"Host", "10.0.0.5"}}, true, false},
      {"origin required and given", {{"Host", "10.0.0.5"}, {"Origin", "https://10.0.0.5"}}, true, true},
      {"origin given though not required must match", {{"Host", "10.0.0.5"}, {"Origin", "https://evil.test"}}, false, false},
      {"origin of the other entry", {{"Host", "10.0.0.5"}, {"Origin", "http://192.168.1.20:7788"}}, true, true},
      {"origin in upper case", {{"Host", "10.0.0.5"}, {"Origin", "HTTPS://10.0.0.5"}}, true, false},
      {"empty origin", {{"Host", "10.0.0.5"}, {"Origin", ""}}, true, false},
      {"null origin", {{"Host", "10.0.0.5"}, {"Origin", "null"}}, true, false},
      {"host with a control byte", {{"Host", "10.0.0.5\x01"}}, false, false},
      {"first host header counts", {{"Host", "evil.test"}, {"Host", "10.0.0.5"}}, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(access.allows(c.headers, c.origin_required), c.allowed) << c.name;
}

TEST(Cookie, CarriesItsAttributesAndSecureOnlyForHttpsOrigins) {
  const std::string key(64, 'k');
  const std::string plain = "torva_remote=" + key + "; Path=/api; HttpOnly; SameSite=Strict; Max-Age=86400";
  struct Case {
    std::string name;
    Headers headers;
    std::string expected;
  };
  // Secure is added only when the Origin starts with the lower-case https scheme. An http Origin,
  // no Origin or an upper-case scheme gives the plain attribute list.
  const std::vector<Case> cases = {
      {"https origin", {{"Origin", "https://10.0.0.5"}}, plain + "; Secure"},
      {"http origin", {{"Origin", "http://10.0.0.5"}}, plain},
      {"no origin", {}, plain},
      {"upper-case scheme", {{"Origin", "HTTPS://10.0.0.5"}}, plain},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::auth::cookie(c.headers, key, 86'400), c.expected) << c.name;
  // An empty key and zero age keep the same attributes, and Max-Age=0 tells the browser to drop
  // the cookie at once.
  EXPECT_EQ(remote::auth::cookie({}, "", 0), "torva_remote=; Path=/api; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST(Login, ItsBodyIsATokenAndNothingElse) {
  struct Case {
    std::string body;
    bool read;
  };
  // Accepted forms are an object with exactly one string token, or a one-element array holding the
  // string. Extra, duplicated, missing or non-string fields are refused.
  const std::vector<Case> cases = {
      {R"({"token":"abc"})", true},
      {R"(["abc"])", true},
      {R"({"token":"abc","extra":1})", false},
      {R"({"token":"abc","token":"abc"})", false},
      {R"({})", false},
      {R"({"token":1})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::auth::read_login(c.body).has_value(), c.read) << c.body;
  // A body of another type names what was expected.
  const auto wrong = remote::auth::read_login("1");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("struct Login"), std::string::npos) << wrong.error();
}

// 64 hex digits carry 32 bytes. Comparing two draws catches a source that repeats its output.
TEST(Secrets, AreSixtyFourLowerCaseHexDigitsAndDiffer) {
  const auto one = remote::auth::secret();
  const auto two = remote::auth::secret();
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(one->size(), 64u);
  EXPECT_EQ(one->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*one, *two);
}

}  // namespace remote_auth_access_test
