// Opening the links agents hand out, through the router and the bodies, with an opener that only
// records what it was handed.

#include "commands/chat/links.hpp"

#include "commands/chat/extras_fixture.hpp"

namespace commands {
namespace commands_chat_links_test {
namespace {

// ---- Agent links ---------------------------------------------------------------------------------

TEST_F(ChatExtras, OnlyWebLinksReachTheOpener) {
  struct Case {
    std::string address;
    std::string opened;  // "" when refused
  };
  const Case cases[] = {
      {"https://example.com/docs?q=1", "https://example.com/docs?q=1"},
      {"  \n\thttps://example.com/a b\r\n ", "https://example.com/a b"},
      {"\u00a0\u2003http://example.com\u3000", "http://example.com"},
      {"http://", "http://"},
      {"HTTPS://example.com", ""},
      {"Http://example.com", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"mailto:someone@example.com", ""},
      {"ftp://example.com/file", ""},
      {"vantrel-render://localhost/x", ""},
      {"https:/example.com", ""},
      {"//example.com", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    // Every case runs inside one test, so the trace labels any failure with the address that
    // caused it.
    SCOPED_TRACE(c.address);
    auto answer = call("open_agent_link", {{"url", c.address}});
    if (c.opened.empty()) {
      // Every refused case, whatever its scheme or emptiness, gets this one message.
      EXPECT_EQ(error_of(answer), "Only http and https links can be opened.");
      EXPECT_TRUE(opener_log.taken().empty()) << "nothing reaches the opener";
    } else {
      ASSERT_TRUE(answer) << error_of(answer);
      // A successful open answers JSON null, not the link.
      EXPECT_TRUE(answer->is_null());
      // Exactly one entry is expected, so a second open of the same link or one left over from an
      // earlier case would fail the check.
      EXPECT_EQ(opener_log.taken(), std::vector<std::string>{c.opened});
    }
  }

  // With a failure set, the opener fails, and the command passes the opener's text back unchanged
  // as its error.
  opener_log.failure = "No such file or directory (os error 2)";
  EXPECT_EQ(error_of(call("open_agent_link", {{"url", "https://example.com"}})),
            "No such file or directory (os error 2)");
}

// The approval turn leaves one request pending; its id is used below as a request that exists but
// carries no link.
TEST_F(ChatExtras, ARequestsLinkIsReadFromTheEngineAndOpenedOnlyWhileOpen) {
  open_repository(repo());
  create_thread(repo(), "t1");
  start_turn("t1", approval_turn);
  const std::string approval = pending_request("t1");

  // Each request carries its link exactly as given, so the cases below show how request links are
  // checked.
  add_elicitation("t1", "https-link", "https://docs.example.com/sign-in");
  add_elicitation("t1", "bare-http", "http://");
  // Unlike a link passed straight to open_agent_link, a request's link is not trimmed: this one,
  // with a leading blank, is refused below.
  add_elicitation("t1", "leading-blank", " https://docs.example.com");
  add_elicitation("t1", "script", "javascript:alert(1)");
  add_elicitation("t1", "file", "file:///etc/passwd");
  add_elicitation("t1", "capitals", "HTTPS://docs.example.com");
  // A request made with no link at all is answered "This request has no link.", the same as the
  // approval request.
  add_elicitation("t1", "no-url", std::nullopt);

  struct Case {
    std::string request;
    std::string error;   // "" when opened
    std::string opened;
  };
  const Case cases[] = {
      {"https-link", "", "https://docs.example.com/sign-in"},
      {"bare-http", "", "http://"},
      {"leading-blank", "Only http and https links can be opened.", ""},
      {"script", "Only http and https links can be opened.", ""},
      {"file", "Only http and https links can be opened.", ""},
      {"capitals", "Only http and https links can be opened.", ""},
      {"no-url", "This request has no link.", ""},
      {approval, "This request has no link.", ""},
      {"never-asked", "This request is no longer open.", ""},
  };
  // The error is compared even when empty, so a case that should open cannot pass by returning
  // some other error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = call("open_agent_request_url", {{"threadId", "t1"}, {"requestId", c.request}});
    EXPECT_EQ(error_of(answer), c.error);
    // The log is read once here; the check after the second call expects it empty again, so
    // taken() hands back only what was opened since the last read.
    const auto opened = opener_log.taken();
    if (c.error.empty()) {
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
      // The remote routing's body answers the same link and opens nothing.
      auto url = run(agent_request_url(core(), "t1", c.request));
      EXPECT_EQ(url.value_or("(refused)"), c.opened);
      EXPECT_TRUE(opener_log.taken().empty());
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }

  // Once answered, the request is no longer open.
  allow("t1", approval);
  EXPECT_EQ(error_of(call("open_agent_request_url", {{"threadId", "t1"}, {"requestId", approval}})),
            "This request is no longer open.");

  // A thread whose worktree is not open resolves nothing.
  close_repository(repo());
  // Once the repository is closed, a known thread fails on its worktree before its request is
  // looked up, while an unknown thread fails on the thread itself.
  EXPECT_EQ(error_of(call("open_agent_request_url", {{"threadId", "t1"}, {"requestId", "https-link"}})),
            "This repository is not open.");
  EXPECT_EQ(error_of(call("open_agent_request_url", {{"threadId", "nobody"}, {"requestId", "https-link"}})),
            "Unknown thread.");
  // None of the failing calls after the loop reached the opener.
  EXPECT_TRUE(opener_log.taken().empty());
}

// Each entry names the command, its arguments and the key that the refusal must blame: a number
// where the url belongs, and a request call with no requestId.
TEST_F(ChatExtras, MalformedArgumentsAreRefusedBeforeAnythingIsDone) {
  open_repository(repo());
  create_thread(repo(), "t1");
  expect_refused({
      {"open_agent_link", {{"url", 5}}, "url"},
      {"open_agent_request_url", {{"threadId", "t1"}}, "requestId"},
  });
  // A refusal on the arguments happens before any link is looked at, so the opener is never
  // called.
  EXPECT_TRUE(opener_log.taken().empty());
}

}  // namespace
}  // namespace commands_chat_links_test
}  // namespace commands
