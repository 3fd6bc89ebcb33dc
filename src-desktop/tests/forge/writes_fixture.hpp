#pragma once

// What the pull-request write tests share: an HTTPS fake forge reached as "ghe.test" (a GitHub
// Enterprise host) and "gitlab.test", a client that trusts its test CA, the two remotes with their
// accounts, and the outcome codes printed as their words.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "forge/pull_request_print.hpp"
#include "forge/settings.hpp"
#include "forge/writes.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"
#include "model/pull_request_actions.hpp"
#include "support/fake_forge.hpp"

namespace model {
inline void PrintTo(PullRequestStateError v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(PullRequestMergeError v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(PullRequestCreateError v, std::ostream* os) { *os << to_json(v); }
}  // namespace model

namespace forge::writes {
inline void PrintTo(Code v, std::ostream* os) { *os << "Code(" << static_cast<int>(v) << ")"; }
}  // namespace forge::writes

namespace writes_test {

using namespace std::chrono_literals;

inline constexpr std::string_view github_token = "ghp_writes-test-token";
inline constexpr std::string_view gitlab_token = "glpat-writes-test-token";
inline constexpr std::string_view head = "0123456789abcdef0123456789abcdef01234567";

inline model::ForgeRemote github_remote() {
  return {"origin", model::ForgeKind::github, "ghe.test", "o", "r", "https://ghe.test/o/r", std::nullopt};
}
inline model::ForgeRemote gitlab_remote() {
  return {"origin", model::ForgeKind::gitlab, "gitlab.test", "grp/sub", "app", "https://gitlab.test/grp/sub/app",
          std::nullopt};
}
inline model::ForgeAccount github_account() { return {"ghe.test", model::ForgeKind::github, "octo", std::nullopt}; }
inline model::ForgeAccount gitlab_account() { return {"gitlab.test", model::ForgeKind::gitlab, "octo", std::nullopt}; }

inline boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

class WriteFixture : public testing::Test {
 protected:
  test_support::FakeForge forge_{test_support::Tls{}};
  forge::Settings settings_;
  http::Client client_{{.timeout = 3s,
                        .extra_ca_file = forge_.ca_file(),
                        .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("gitlab.test")}}};

  // The JSON body of the n-th request recorded.
  boost::json::value body_of(std::size_t n) const { return parse(forge_.requests().at(n).body); }
};

}  // namespace writes_test
