// The rules every status table of the forge writes is read by: which row a status takes when more
// than one could, and which column a request reads.

#include <array>

#include <gtest/gtest.h>

#include "forge/status_table.hpp"

namespace forge_status_table_test {

namespace {

using forge::statuses::Request;
using model::ForgeKind;

enum class Code { spent, forbidden, not_found, unavailable, server, other, read, github, gitlab };

// A table with every kind of row, each giving a code that names it.
constexpr std::array<forge::statuses::Row<Code>, 7> table{{
    forge::statuses::row(forge::statuses::spent_rate_limit, Code::spent),
    forge::statuses::row(403, Code::forbidden),
    forge::statuses::row(404, Code::not_found),
    forge::statuses::row(503, Code::unavailable),
    {409, Code::read, Code::github, Code::gitlab},
    forge::statuses::row(forge::statuses::server_error, Code::server),
    forge::statuses::row(forge::statuses::any_other, Code::other),
}};

// The same without a row for a spent rate limit.
constexpr std::array<forge::statuses::Row<Code>, 2> plain{{
    forge::statuses::row(403, Code::forbidden),
    forge::statuses::row(forge::statuses::any_other, Code::other),
}};

TEST(StatusTable, TheMostParticularRowWins) {
  const http::Headers none;
  const http::Headers spent{{"x-ratelimit-remaining", "0"}};
  struct Case {
    const char* rule;
    long status;
    const http::Headers* headers;
    Code code;
  };
  const Case cases[] = {
      {"a 403 whose headers say the limit is spent takes the spent row", 403, &spent, Code::spent},
      {"a 403 with no such header takes its own row", 403, &none, Code::forbidden},
      {"the spent row is for 403 alone", 404, &spent, Code::not_found},
      {"a server error named by itself takes its own row", 503, &none, Code::unavailable},
      {"other server errors share the server row", 500, &none, Code::server},
      {"599 is still a server error", 599, &spent, Code::server},
      {"600 is not", 600, &none, Code::other},
      {"a status no row names takes the last row", 418, &none, Code::other},
      {"so does a redirect", 302, &none, Code::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(forge::statuses::code_of(table, c.status, {}, *c.headers), c.code);
  }
}

TEST(StatusTable, WithoutASpentRowHeadersAreNeverLookedAt) {
  const http::Headers spent{{"retry-after", "5"}};
  EXPECT_EQ(forge::statuses::code_of(plain, 403, {}, spent), Code::forbidden);
  EXPECT_EQ(forge::statuses::code_of(plain, 503, {}, spent), Code::other);
}

TEST(StatusTable, TheReadAndEachForgesWriteReadTheirOwnColumn) {
  EXPECT_EQ(forge::statuses::code_of(table, 409), Code::read);
  EXPECT_EQ(forge::statuses::code_of(table, 409, Request{.forge = ForgeKind::gitlab}), Code::read);
  EXPECT_EQ(forge::statuses::code_of(table, 409, Request{.write = true, .forge = ForgeKind::github}), Code::github);
  EXPECT_EQ(forge::statuses::code_of(table, 409, Request{.write = true, .forge = ForgeKind::gitlab}), Code::gitlab);
}

TEST(StatusTable, SmallWritesTellAGoneTargetApartByRequest) {
  enum class Small { rejected, authentication, forbidden, rate_limited, failed, outcome_unknown, gone_read, gone_write };
  constexpr auto small = forge::statuses::small_write_table(Small::gone_read, Small::gone_write);
  const Request write{.write = true};
  EXPECT_EQ(forge::statuses::code_of(small, 410), Small::gone_read);
  EXPECT_EQ(forge::statuses::code_of(small, 404, write), Small::gone_write);
  EXPECT_EQ(forge::statuses::code_of(small, 409, write), Small::rejected);
  EXPECT_EQ(forge::statuses::code_of(small, 403, write, {{"retry-after", ""}}), Small::forbidden);
  EXPECT_EQ(forge::statuses::code_of(small, 502), Small::failed);
  EXPECT_EQ(forge::statuses::code_of(small, 502, write), Small::outcome_unknown);
}

}  // namespace

}  // namespace forge_status_table_test
