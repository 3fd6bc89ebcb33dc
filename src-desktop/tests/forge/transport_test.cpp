// The forge transport: statuses to results and errors, bodies as text, JSON and bounded bytes,
// against the HTTPS fake forge; and the validators and value readers as plain functions.

#include "forge/transport.hpp"

#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_forge.hpp"

namespace forge_transport_test {

namespace {

using namespace std::chrono_literals;
using forge::ForgeError;
using test_support::FakeForge;
using test_support::ForgeAnswer;
using test_support::json_answer;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view token = "ghp_secret-token-value";

class Transport : public testing::Test {
 protected:
  http::Client client(std::chrono::milliseconds timeout = 10s) const {
    return http::Client({.timeout = timeout, .extra_ca_file = forge.ca_file(), .connect_to = {forge.connect_to("ghe.test")}});
  }
  static http::Request get(std::string path) {
    return forge::comments::request(model::ForgeKind::github, token, http::Method::get, "https://ghe.test" + std::move(path));
  }

  FakeForge forge{test_support::Tls{}};
};

// ---- Statuses ----

TEST_F(Transport, StatusTable) {
  struct Case {
    const char* name;
    ForgeAnswer answer;
    std::optional<ForgeError::Kind> kind;  // none: the response
    std::string text;
  };
  const std::vector<Case> cases = {
      {"200", json_answer(200, "[]"), std::nullopt, ""},
      {"204", {.status = 204}, std::nullopt, ""},
      {"304 empty", {.status = 304}, ForgeError::Kind::Message, "ghe.test returned HTTP 304."},
      {"302 with Location", {.status = 302, .headers = {{"Location", "https://elsewhere.test/steal?x=1"}}},
       ForgeError::Kind::Redirect, "ghe.test answered with a redirect, which the app does not follow."},
      {"401", json_answer(401, R"({"message":"Bad credentials"})"), ForgeError::Kind::TokenRefused,
       "The token for ghe.test was refused. Add the account again."},
      {"404 message", json_answer(404, R"({"message":"Not Found"})"), ForgeError::Kind::Message,
       "ghe.test returned HTTP 404: Not Found"},
      {"500 blank message, error word", json_answer(500, R"({"message":"   ","error":"boom"})"),
       ForgeError::Kind::Message, "ghe.test returned HTTP 500."},
      {"500 numeric message, error word", json_answer(500, R"({"message":7,"error":"boom"})"),
       ForgeError::Kind::Message, "ghe.test returned HTTP 500: boom"},
      {"403 description first", json_answer(403, R"({"error_description":"desc","message":"msg"})"),
       ForgeError::Kind::Message, "ghe.test returned HTTP 403: msg"},
      {"403 message first", json_answer(403, R"({"message":"msg","error_description":"desc"})"),
       ForgeError::Kind::Message, "ghe.test returned HTTP 403: msg"},
      {"422 description only", json_answer(422, R"({"error":7,"error_description":" spaced "})"),
       ForgeError::Kind::Message, "ghe.test returned HTTP 422:  spaced "},
      {"502 page", test_support::html_page(502), ForgeError::Kind::Message, "ghe.test returned HTTP 502."},
      {"429 text", {.status = 429, .body = "slow down"}, ForgeError::Kind::Message, "ghe.test returned HTTP 429."},
  };
  const http::Client c = client();
  for (const auto& test : cases) {
    forge.answer_next(test.answer);
    auto answer = forge::send(c, get("/api/v3/x"), "ghe.test");
    if (!test.kind) {
      ASSERT_TRUE(answer) << test.name << ": " << answer.error().message();
      EXPECT_EQ(answer->status, test.answer.status) << test.name;
      continue;
    }
    ASSERT_FALSE(answer) << test.name;
    EXPECT_EQ(answer.error().kind(), *test.kind) << test.name;
    EXPECT_EQ(answer.error().message(), test.text) << test.name;
  }
}

TEST_F(Transport, RedirectKeepsAReadableLocationAndNeverShowsIt) {
  const http::Client c = client();
  forge.answer_next({.status = 301, .headers = {{"Location", "https://ghe.test/api/v3/repositories/12"}}});
  auto moved = forge::send(c, get("/api/v3/repos/o/r"), "ghe.test");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().location(), "https://ghe.test/api/v3/repositories/12");
  EXPECT_THAT(moved.error().message(), Not(HasSubstr("repositories")));

  forge.answer_next({.status = 307, .headers = {{"Location", "https://ghe.test/\xC3\xBC"}}});
  auto unreadable = forge::send(c, get("/api/v3/repos/o/r"), "ghe.test");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ForgeError::Kind::Redirect);
  EXPECT_EQ(unreadable.error().location(), std::nullopt);

  // Not followed: one request only.
  EXPECT_EQ(forge.requests().size(), 2u);
}

TEST_F(Transport, RefusedTokenLeavesTheBodyUnread) {
  // A body that would take seconds to arrive: the refusal does not wait for it.
  ForgeAnswer refused = json_answer(401, std::string(200, ' ') + R"({"message":"Bad credentials"})");
  refused.drip = test_support::Drip{.bytes = 1, .every = 50ms};
  forge.answer_next(refused);
  const auto begin = std::chrono::steady_clock::now();
  auto answer = forge::send_json(client(), get("/api/v3/user"), "ghe.test");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ForgeError::Kind::TokenRefused);
}

TEST_F(Transport, NoUsableAnswerSaysWhatHappened) {
  struct Case {
    const char* name;
    std::optional<ForgeAnswer> answer;
    std::string url;
    std::string text;
  };
  const std::string refused = "https://127.0.0.1:" + std::to_string(FakeForge::closed_port()) + "/api/v3/user";
  const std::string here = "https://ghe.test/api/v3/user";
  const std::string late = "ghe.test did not answer in time.";
  const std::string unreadable = "ghe.test sent an answer that could not be read.";
  const std::string unreached = "ghe.test could not be reached.";
  const std::vector<Case> cases = {
      {"slow", ForgeAnswer{.body = "[]", .delay = 3s}, here, late},
      {"slow drip", ForgeAnswer{.body = std::string(100, ' '), .drip = test_support::Drip{1, 100ms}}, here, late},
      {"stalls in the body", ForgeAnswer{.body = "[1,2,3,4]", .stall_in_body = true}, here, late},
      {"body cut off", ForgeAnswer{.body = "[1,2,3,4,5,6,7,8]", .cut_body = true}, here, unreadable},
      // (The head of a dripped answer is written as given, a header line of any length.)
      {"1 MiB header line",
       ForgeAnswer{.headers = {{"X-Filler", std::string(1024 * 1024, 'a')}}, .body = "[]", .drip = test_support::Drip{2, 1ms}},
       here, unreadable},
      {"closed after the request", ForgeAnswer{.close_without_answer = true}, here, unreached},
      {"refused port", std::nullopt, refused, unreached},
      {"not a URL", std::nullopt, "ghe.test/api/v3/user", unreached},
  };
  const http::Client c = client(400ms);
  for (const auto& test : cases) {
    if (test.answer) forge.answer_next(*test.answer);
    auto answer = forge::send_json(c, forge::comments::request(model::ForgeKind::github, token, http::Method::get, test.url), "ghe.test");
    ASSERT_FALSE(answer) << test.name;
    EXPECT_EQ(answer.error().kind(), ForgeError::Kind::Unreachable) << test.name;
    EXPECT_EQ(answer.error().message(), test.text) << test.name;
  }
}

TEST_F(Transport, ErrorStatusWithUnreadableBodyStillSummarises) {
  forge.answer_next({.status = 503, .body = R"({"message":"down for maintenance"})", .cut_body = true});
  auto answer = forge::send(client(), get("/api/v3/user"), "ghe.test");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "ghe.test returned HTTP 503.");
}

// ---- Bodies ----

TEST_F(Transport, JsonRequestWireAndValue) {
  forge.route({.method = "POST",
               .path = "/api/graphql",
               .graphql = "viewer",
               .answers = {json_answer(200, R"({"data":{"viewer":{"login":"ann"}}})")}});
  http::Request request = forge::comments::request(model::ForgeKind::github, token, http::Method::post, "https://ghe.test/api/graphql");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"query":"query { viewer { login } }"})";
  auto value = forge::send_json(client(), request, "ghe.test");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(value->at_pointer("/data/viewer/login"), "ann");

  const auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [name, field] : requests.front().headers)
    if (name != "host" && name != "content-length" && name != "accept-encoding") sent.emplace_back(name, field);
  // Appended, never replaced: both Accept values go, in order; the application is named once.
  EXPECT_THAT(sent, testing::ElementsAre(std::pair{"user-agent", "vantrel/0.1"},
                                         std::pair{"authorization", "Bearer " + std::string(token)},
                                         std::pair{"accept", "application/vnd.github+json"},
                                         std::pair{"content-type", "application/json"},
                                         std::pair{"accept", "application/json"}));

  // A bare request gets both headers, and nothing else of the application's.
  forge.clear_requests();
  auto bare = forge::send_json(client(), {.method = http::Method::post, .url = "https://ghe.test/api/graphql",
                                          .body = R"({"query":"query { viewer { login } }"})"}, "ghe.test");
  ASSERT_TRUE(bare) << bare.error().message();
  ASSERT_EQ(forge.requests().size(), 1u);
  EXPECT_EQ(forge.requests().front().header("user-agent"), "vantrel/0.1");
  EXPECT_EQ(forge.requests().front().header("accept"), "application/json");
  EXPECT_FALSE(forge.requests().front().has_header("authorization"));
  EXPECT_EQ(requests.front().body, R"({"query":"query { viewer { login } }"})");
}

TEST_F(Transport, UnreadableJsonNamesWhereReadingStopped) {
  struct Case {
    const char* name;
    ForgeAnswer answer;
    std::string text;
  };
  // Where it stopped, and nothing of the reader's own words ("EOF while parsing ...").
  const std::vector<Case> cases = {
      {"HTML with 200", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html><body>login</body></html>"},
       "Could not read the ghe.test response: it is not JSON at line 1 column 1"},
      {"truncated JSON", json_answer(200, "{\"data\":\n  {\"viewer\": [1, 2"),
       "Could not read the ghe.test response: it is not JSON at line 2 column 18"},
      {"empty", json_answer(200, ""), "Could not read the ghe.test response: it is not JSON at line 1 column 0"},
  };
  const http::Client c = client();
  for (const auto& test : cases) {
    forge.answer_next(test.answer);
    auto answer = forge::send_json(c, get("/api/v3/user"), "ghe.test");
    ASSERT_FALSE(answer) << test.name;
    EXPECT_EQ(answer.error().kind(), ForgeError::Kind::BadResponse) << test.name;
    EXPECT_EQ(answer.error().message(), test.text) << test.name;
  }
  // Wrong types are JSON all the same: the readers decide what they lack.
  forge.answer_next(json_answer(200, R"({"data":{"viewer":"not an object","count":"7"}})"));
  auto typed = forge::send_json(c, get("/api/v3/user"), "ghe.test");
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->at_pointer("/data/viewer").is_string());
}

TEST_F(Transport, TextAndJsonAreBoundedAt32MiB) {
  const http::Client c = client(60s);
  forge.answer_next(test_support::oversize_json(forge::max_text_bytes));
  auto whole = forge::send_json(c, get("/api/v3/big"), "ghe.test");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->as_array().at(0).as_string().size(), forge::max_text_bytes - 4);

  forge.answer_next(test_support::oversize_json(forge::max_text_bytes + 1));
  auto over = forge::send_json(c, get("/api/v3/big"), "ghe.test");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ForgeError::Kind::BadResponse);
  EXPECT_EQ(over.error().message(), "Could not read the ghe.test response: response too large");

  // A smaller cap of the caller holds too.
  forge.answer_next(json_answer(200, "[1,2,3]"));
  http::Request capped = get("/api/v3/small");
  capped.max_body_bytes = 6;
  auto small = forge::send_text(c, capped, "ghe.test");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "Could not read the ghe.test response: response too large");
}

TEST_F(Transport, TextIsDecodedByItsDeclaredCharacterSet) {
  forge.answer_next({.status = 200, .headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, .body = "caf\xE9 \x80"});
  auto latin = forge::send_text(client(), get("/api/v3/diff"), "ghe.test");
  ASSERT_TRUE(latin) << latin.error().message();
  EXPECT_EQ(*latin, "caf\xC3\xA9 \xE2\x82\xAC");

  forge.answer_next({.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "ok \xFF end"});
  auto broken = forge::send_text(client(), get("/api/v3/diff"), "ghe.test");
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, "ok \xEF\xBF\xBD end");
}

TEST(DecodeBody, CharacterSets) {
  struct Case {
    const char* content_type;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "plain \xC3\xBC", "plain \xC3\xBC"},
      {"application/json", "\xEF\xBB\xBF{}", "{}"},
      {"text/plain; charset=utf-8", "a\xC3", "a\xEF\xBF\xBD"},
      {"text/plain;charset=\"UTF-8\"", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"text/plain; format=flowed; charset=latin1", "\xFC", "\xC3\xBC"},
      {"text/plain; CHARSET=windows-1252", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"text/plain; charset=us-ascii", "\xE9", "\xC3\xA9"},
      {"text/plain; charset=klingon", "a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(forge::decode_body(c.content_type, c.bytes), c.text) << c.content_type;
}

TEST_F(Transport, BytesStopAtTheLimit) {
  const std::string body = "0123456789";
  forge.route({.path = "/avatar", .answers = {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = body}}});
  const http::Client c = client();
  auto exact = forge::send_bytes(c, get("/avatar"), "ghe.test", body.size());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->bytes, body);
  EXPECT_FALSE(exact->truncated);
  auto short_one = forge::send_bytes(c, get("/avatar"), "ghe.test", body.size() - 1);
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->bytes, "012345678");
  EXPECT_TRUE(short_one->truncated);

  // A body far past the limit, sent slowly: the read ends at the limit, holding no more.
  ForgeAnswer huge = test_support::oversize_json(40 * 1024 * 1024);
  huge.drip = test_support::Drip{.bytes = 64 * 1024, .every = 20ms};
  forge.answer_next(huge);
  const auto begin = std::chrono::steady_clock::now();
  auto cut = forge::send_bytes(c, get("/avatar"), "ghe.test", 100000);
  ASSERT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(cut->bytes.size(), 100000u);
  EXPECT_TRUE(cut->truncated);
}

TEST_F(Transport, NoErrorTextHoldsTheToken) {
  const std::vector<ForgeAnswer> answers = {
      json_answer(401, "{}"),
      {.status = 302, .headers = {{"Location", std::string(token)}}},
      json_answer(500, "{}"),
      {.status = 200, .body = "<html>"},
      {.close_without_answer = true},
  };
  const http::Client c = client();
  for (const auto& a : answers) {
    forge.answer_next(a);
    auto answer = forge::send_json(c, get("/api/v3/user"), "ghe.test");
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().message(), Not(HasSubstr(token)));
  }
}

// A forge that echoes the request into its error: the token that request carried is taken out,
// in either forge's header, whole or as a piece.
TEST_F(Transport, ErrorMessagesEchoingTheRequestLoseItsToken) {
  struct Case {
    const char* name;
    model::ForgeKind forge;
    std::string message;
    std::string text;
  };
  const std::string piece(token.substr(2, forge::token_piece));  // "p_secret-token-v"
  const std::vector<Case> cases = {
      {"GitHub header", model::ForgeKind::github, "Bad request from Bearer " + std::string(token),
       "ghe.test returned HTTP 400: Bad request from Bearer \u2026"},
      {"GitLab header", model::ForgeKind::gitlab, "PRIVATE-TOKEN " + std::string(token) + " is not allowed",
       "ghe.test returned HTTP 400: PRIVATE-TOKEN \u2026 is not allowed"},
      {"a piece", model::ForgeKind::github, "seen x" + piece + "x", "ghe.test returned HTTP 400: seen x\u2026x"},
      {"nothing else", model::ForgeKind::github, std::string(token), "ghe.test returned HTTP 400: \u2026"},
  };
  const http::Client c = client();
  for (const auto& test : cases) {
    forge.answer_next(json_answer(400, boost::json::serialize(boost::json::object{{"message", test.message}})));
    auto answer = forge::send(c, forge::comments::request(test.forge, token, http::Method::get, "https://ghe.test/x"), "ghe.test");
    ASSERT_FALSE(answer) << test.name;
    EXPECT_EQ(answer.error().message(), test.text) << test.name;
  }
}

// A spent rate limit says when it ends, when the forge says so within the coming day; otherwise
// the forge's own message stands.
TEST_F(Transport, SpentRateLimitSaysWhenToTryAgain) {
  using std::chrono::system_clock;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  // A whole minute an hour ahead: its text does not depend on when the request is answered.
  const std::int64_t end = (now / 60 + 61) * 60;
  const std::string body = R"({"message":"API rate limit exceeded"})";
  forge.answer_next(json_answer(403, body, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(end)}}));
  auto limited = forge::send(client(), get("/api/v3/user"), "ghe.test");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), fmt::format("ghe.test rate limit reached; try again after {:02}:{:02} UTC.",
                                                   end % 86400 / 3600, end % 3600 / 60));

  forge.answer_next(json_answer(403, body, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(now + 3 * 86400)}}));
  auto far = forge::send(client(), get("/api/v3/user"), "ghe.test");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "ghe.test returned HTTP 403: API rate limit exceeded");
}

TEST(RateLimitText, OnlyASpentLimitWithAnEndWithinADay) {
  using std::chrono::seconds;
  // 2024-01-01T10:00:00Z.
  const std::chrono::system_clock::time_point now{seconds(1'704'103'200)};
  const std::int64_t at = 1'704'103'200;
  struct Case {
    const char* name;
    long status;
    http::Headers headers;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"reset on the minute", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(at + 300)}},
       "h rate limit reached; try again after 10:05 UTC."},
      {"reset within a minute: the next one", 403,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(at + 301)}},
       "h rate limit reached; try again after 10:06 UTC."},
      {"retry-after seconds", 429, {{"retry-after", "90"}}, "h rate limit reached; try again after 10:02 UTC."},
      {"GitLab's header", 429, {{"ratelimit-reset", std::to_string(at + 15 * 3600)}},
       "h rate limit reached; try again after 01:00 UTC."},
      {"a day ahead exactly", 429, {{"retry-after", "86400"}}, "h rate limit reached; try again after 10:00 UTC."},
      {"more than a day ahead", 429, {{"retry-after", "86401"}}, std::nullopt},
      {"already past", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(at - 60)}}, std::nullopt},
      {"now", 429, {{"retry-after", "0"}}, std::nullopt},
      {"no time", 429, {}, std::nullopt},
      {"a date, not seconds", 429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {"403 with a reset but not spent", 403,
       {{"x-ratelimit-remaining", "4"}, {"x-ratelimit-reset", std::to_string(at + 300)}}, std::nullopt},
      {"500 with retry-after", 500, {{"retry-after", "60"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::rate_limit_text("h", c.status, c.headers, now), c.text) << c.name;
}

TEST(ForgeText, TokenPiecesControlsAndLength) {
  const std::string secret = "glpat-ABCDEFGHIJKLMNOPqrst";  // 26 bytes
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"whole token", "token " + secret + " refused", "token \u2026 refused"},
      {"token twice, side by side", secret + secret, "\u2026"},
      {"16-byte piece", "x" + secret.substr(10, 16) + "y", "x\u2026y"},
      {"15-byte piece stays", "x" + secret.substr(10, 15) + "y", "x" + secret.substr(10, 15) + "y"},
      // Removing the control character would make the token whole again: it goes first.
      {"split by a control character", "glpat-ABCDEFGH\x1bIJKLMNOPqrst!", "\u2026!"},
      {"split by a bidirectional override", "glpat-ABCDEFGH\u202eIJKLMNOPqrst!", "\u2026!"},
      // Short halves that meet once the piece between them is out never join into the token.
      {"halves around a piece", secret.substr(0, 13) + secret.substr(0, 16) + secret.substr(13),
       secret.substr(0, 13) + "\u2026" + secret.substr(13)},
      {"terminal sequences", "\x1b]0;PWNED\x07\x1b[2Jdenied", "]0;PWNED[2Jdenied"},
      {"line breaks become spaces", "one\ntwo", "one two"},
      {"no token here", "plain words", "plain words"},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::forge_text(c.text, secret), c.shown) << c.name;

  // A megabyte of text comes back as a few hundred characters.
  const std::string shown = forge::forge_text(std::string(1024 * 1024, 'x'), secret);
  EXPECT_EQ(shown, std::string(forge::max_forge_text, 'x') + "\u2026");
  // No token: nothing to take out, the rest holds.
  EXPECT_EQ(forge::forge_text("a\x07" "b", ""), "ab");
}

// ---- Requests, tokens ----

TEST(CommentsRequest, CarriesTheIdentityAndTheTokenOnly) {
  const auto github = forge::comments::request(model::ForgeKind::github, "t1", http::Method::patch, "https://ghe.test/api/v3/x");
  EXPECT_EQ(github.method, http::Method::patch);
  EXPECT_EQ(github.url, "https://ghe.test/api/v3/x");
  EXPECT_EQ(github.headers, (http::Headers{{"User-Agent", "vantrel/0.1"},
                                           {"Authorization", "Bearer t1"},
                                           {"Accept", "application/vnd.github+json"}}));
  const auto gitlab = forge::comments::request(model::ForgeKind::gitlab, "t2", http::Method::post, "https://gitlab.test/api/v4/x");
  EXPECT_EQ(gitlab.headers, (http::Headers{{"User-Agent", "vantrel/0.1"}, {"PRIVATE-TOKEN", "t2"}}));
  EXPECT_TRUE(gitlab.body.empty());
}

TEST(CheckToken, RefusesWhatWouldBreakTheHeader) {
  for (const std::string& good : std::vector<std::string>{"ghp_abcDEF123", "glpat-x_y.z~", "with space", ""})
    EXPECT_TRUE(forge::check_token(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Evil: 1", "a\nb", "tab\there", std::string("nul\0x", 5),
                                                         "caf\xC3\xA9", "del\x7F"}) {
    auto checked = forge::check_token(bad);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ForgeError::Kind::Invalid);
    EXPECT_EQ(checked.error().message(), "The token is not valid.");
  }
}

// ---- Values ----

TEST(ForgeErrorText, EachVariant) {
  struct Case {
    ForgeError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ForgeError::unreachable("ghe.test"), "ghe.test could not be reached."},
      {ForgeError::unreachable("ghe.test", ForgeError::NoAnswer::too_late), "ghe.test did not answer in time."},
      {ForgeError::unreachable("ghe.test", ForgeError::NoAnswer::unreadable),
       "ghe.test sent an answer that could not be read."},
      {ForgeError::token_refused("gitlab.test"), "The token for gitlab.test was refused. Add the account again."},
      {ForgeError::message_text("ghe.test returned HTTP 500."), "ghe.test returned HTTP 500."},
      {ForgeError::bad_response("ghe.test", "no pull request"), "Could not read the ghe.test response: no pull request"},
      {ForgeError::no_account("ghe.test"), "No account for ghe.test. Add one to see its pull requests."},
      {ForgeError::redirect("https://elsewhere.test/x", "ghe.test"),
       "ghe.test answered with a redirect, which the app does not follow."},
      {ForgeError::invalid("The commit id is not valid."), "The commit id is not valid."},
      {ForgeError::io(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(HttpError, MessageKeys) {
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"message":"Validation Failed"})", "h returned HTTP 422: Validation Failed"},
      {R"({"error":"invalid_token","error_description":"expired"})", "h returned HTTP 422: expired"},
      {R"({"error":"insufficient_scope"})", "h returned HTTP 422: insufficient_scope"},
      {R"({"message":null,"error":["x"]})", "h returned HTTP 422."},
      {R"({"message":""})", "h returned HTTP 422."},
      {R"({"message":" \t\n"})", "h returned HTTP 422."},
      {R"({"message":" padded "})", "h returned HTTP 422:  padded "},
      {R"(["message"])", "h returned HTTP 422."},
      {R"("message")", "h returned HTTP 422."},
      {"not json", "h returned HTTP 422."},
      {"", "h returned HTTP 422."},
  };
  for (const auto& c : cases) {
    const ForgeError error = forge::http_error("h", 422, c.body);
    EXPECT_EQ(error.kind(), ForgeError::Kind::Message);
    EXPECT_EQ(error.message(), c.text) << c.body;
  }
  // A message of nothing but the token, or of control characters, is no message.
  EXPECT_EQ(forge::http_error("h", 403, R"({"message":"ghp_0123456789abcdef"})", "ghp_0123456789abcdef").message(),
            "h returned HTTP 403: \u2026");
  EXPECT_EQ(forge::http_error("h", 403, R"({"message":"\u001b\u0007"})").message(), "h returned HTTP 403.");
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(forge::percent_encode("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  EXPECT_EQ(forge::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(forge::percent_encode("?#%+&="), "%3F%23%25%2B%26%3D");
  EXPECT_EQ(forge::encode_path("src/a b/..%2F/\xC3\xBC.txt"), "src/a%20b/..%252F/%C3%BC.txt");
  EXPECT_EQ(forge::encode_path("/lead//double/"), "/lead//double/");
}

TEST(PercentEncode, DotsAloneNeverBecomeAPathStep) {
  struct Case {
    std::string_view text;
    std::string_view piece;  // percent_encode
    std::string_view path;   // encode_path
  };
  const Case cases[] = {
      {".", "%2E", "%2E"},
      {"..", "%2E%2E", "%2E%2E"},
      {"...", "%2E%2E%2E", "%2E%2E%2E"},
      {"a..", "a..", "a.."},
      {".git", ".git", ".git"},
      {"../x", "..%2Fx", "%2E%2E/x"},
      {"a/./b/../c", "a%2F.%2Fb%2F..%2Fc", "a/%2E/b/%2E%2E/c"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forge::percent_encode(c.text), c.piece) << c.text;
    EXPECT_EQ(forge::encode_path(c.text), c.path) << c.text;
  }
}

TEST(CheckOid, Lengths40And64LowerHex) {
  const std::string h40(40, 'a');
  const std::string h64 = std::string(32, '0') + std::string(32, 'f');
  for (const std::string& good : {h40, h64, std::string("0123456789abcdef0123456789abcdef01234567")})
    EXPECT_TRUE(forge::check_oid(good)) << good;
  for (const std::string& bad : {std::string(41, 'a'), std::string(39, 'a'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(), "A" + std::string(39, 'a'), std::string(39, 'a') + "g",
                                 std::string(39, 'a') + "/", "../" + std::string(37, 'a')}) {
    auto checked = forge::check_oid(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message(), "The commit id is not valid.");
  }
}

TEST(CheckFilePath, Table) {
  for (const std::string& good : {std::string(".a"), std::string("a..b"), std::string("a/b.c"), std::string(4096, 'p'),
                                  std::string("d\xC3\xBCr/f i l e"), std::string("...")})
    EXPECT_TRUE(forge::check_file_path(good)) << good;
  for (const std::string& bad : {std::string("a//b"), std::string("a/"), std::string("/a"), std::string("./a"),
                                 std::string("a/../b"), std::string(".."), std::string("a\\b"), std::string(4097, 'p'),
                                 std::string(), std::string("a\nb"), std::string("a\x7F"), std::string("a\xC2\x85"),
                                 std::string("a\0b", 3), std::string("a\xFF")}) {
    auto checked = forge::check_file_path(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message(), "The file path is not valid.");
  }
}

TEST(FileContent, BinaryTextAndCutCharacters) {
  std::string late_zero(10000, 'x');
  late_zero[9000] = '\0';
  std::string early_zero(10000, 'x');
  early_zero[10] = '\0';
  std::string zero_at_7999(8000, 'x');
  zero_at_7999[7999] = '\0';
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string bytes;
    bool truncated;
    bool binary;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"zero at 9000", late_zero, false, false, late_zero},
      {"zero at 10", early_zero, false, true, ""},
      {"zero at 7999", zero_at_7999, false, true, ""},
      {"text", "h\xC3\xA9llo", false, false, "h\xC3\xA9llo"},
      {"cut in the last character", "ab" + euro.substr(0, 2), true, false, "ab"},
      {"cut after a lead byte", "ab\xF0", true, false, "ab"},
      {"same bytes, not cut", "ab" + euro.substr(0, 2), false, true, ""},
      {"invalid inside", "a\xFF" "b" + euro.substr(0, 1), true, true, ""},
      {"invalid lead at the end", std::string("ab\xFF"), true, true, ""},
      {"not a valid start", std::string("ab\xE0\x80"), true, true, ""},
      {"empty", "", false, false, ""},
  };
  for (const auto& c : cases) {
    const auto content = forge::file_content("dir/f.txt", "abc", c.bytes, c.truncated);
    EXPECT_EQ(content.binary, c.binary) << c.name;
    EXPECT_EQ(content.content, c.content) << c.name;
    EXPECT_EQ(content.truncated, c.truncated) << c.name;
    EXPECT_EQ(content.path, "dir/f.txt");
    EXPECT_EQ(content.head_oid, "abc");
  }
}

TEST(UserEmail, FirstUsableKey) {
  static constexpr std::array<std::string_view, 2> gitlab = {"email", "public_email"};
  struct Case {
    const char* json;
    std::optional<std::string> email;
  };
  const std::vector<Case> cases = {
      {R"({"email":"  ann@example.test \n"})", "ann@example.test"},
      {R"({"email":"no at sign","public_email":"pub@example.test"})", "pub@example.test"},
      {R"({"email":"bad\u0007@example.test"})", std::nullopt},
      {R"({"email":"bad\u0085@example.test"})", std::nullopt},
      {R"({"email":null,"public_email":7})", std::nullopt},
      {R"({"email":"\u00a0ann@example.test\u3000"})", "ann@example.test"},
      {R"({})", std::nullopt},
      {R"(["ann@example.test"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(forge::user_email(boost::json::parse(c.json), gitlab), c.email) << c.json;
  static constexpr std::array<std::string_view, 1> github = {"email"};
  EXPECT_EQ(forge::user_email(boost::json::parse(R"({"public_email":"a@b"})"), github), std::nullopt);
}

TEST(Link, PrefixesAndCharacters) {
  struct Case {
    boost::json::value value;
    bool checks;  // the list with "http://"
    std::optional<std::string> link;
  };
  const auto text = [](std::string s) { return boost::json::value(s); };
  const std::string long_link = "https://x/" + std::string(4096 - 10, 'a');
  const std::vector<Case> cases = {
      {text("https://x"), false, "https://x"},
      {text("HTTPS://x"), false, "HTTPS://x"},
      {text("http://x"), false, std::nullopt},
      {text("http://x"), true, "http://x"},
      {text("https://"), false, std::nullopt},
      {text("https://x y"), false, std::nullopt},
      {text("https://x\ty"), true, std::nullopt},
      {text("https://x\xC2\xA0y"), false, std::nullopt},
      {text("https://x\xE2\x80\xA8y"), false, std::nullopt},
      {text("https://x\xC2\x9Fy"), false, std::nullopt},
      {text("javascript:alert(1)"), true, std::nullopt},
      {text(long_link), false, long_link},
      {text(long_link + "a"), false, std::nullopt},
      {boost::json::value(7), false, std::nullopt},
      {boost::json::value(nullptr), true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forge::link(&c.value, c.checks ? std::span<const std::string_view>(forge::check_links)
                                             : std::span<const std::string_view>(forge::forge_links)),
              c.link)
        << boost::json::serialize(c.value).substr(0, 40);
  }
  EXPECT_EQ(forge::link(nullptr, forge::forge_links), std::nullopt);
}

// The forge's own pages only: the host is read as the URL parser (and so the browser) reads it,
// never by the text's beginning.
TEST(OwnLink, HttpsOnTheForgesOwnHostOnly) {
  struct Case {
    std::string link;
    bool own;
  };
  const Case cases[] = {
      {"https://ghe.test/o/r/pull/7", true},
      {"HTTPS://GHE.test/o/r/pull/7#note_3", true},
      {"https://ghe.test:443/o/r/pull/7?tab=files", true},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"file:///etc/passwd", false},
      {"http://ghe.test/o/r/pull/7", false},
      {" https://ghe.test/o/r/pull/7", false},
      {"https://ghe.test/o/r/pull/7" + std::string(1, '\0') + "x", false},
      {"https://evil.example/o/r/pull/7", false},
      {"https://ghe.test.evil.example/o/r/pull/7", false},
      {"https://ghe.test@evil.example/o/r/pull/7", false},
      {"https://user:secret@ghe.test/o/r/pull/7", false},
      {"https://ghe.test:8443/o/r/pull/7", false},
      {"https://ghe%2etest/o/r/pull/7", false},
      {"https://ghe.test\\@evil.example/", false},
      {"https://ghe.test./o/r/pull/7", false},
      {"https:ghe.test/o/r/pull/7", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::own_link(c.link, "ghe.test"), c.own) << c.link;
  // The public GitHub's pages are on its web host, not on the host its API answers from.
  EXPECT_TRUE(forge::own_link("https://github.com/o/r/pull/1", "github.com"));
  EXPECT_FALSE(forge::own_link("https://api.github.com/repos/o/r/pulls/1", "github.com"));
}

}  // namespace

}  // namespace forge_transport_test
