/*
 * Tests normalize_origins, which turns configured origin texts into serialized origins, kept once
 * each in first order, and into the set of Host values they admit. A refusal is answered with one
 * of three messages. The first test runs Node's URL parser on the same texts in a child process
 * and compares row by row, skipping when Node cannot run. The others check the count limits, the
 * removal of duplicates and which refusal is answered.
 */
#include "remote/auth/origins.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "os/process.hpp"

namespace remote_auth_origins_test {

namespace auth = remote::auth;

// A browser's URL parser (Node's URL) decides what each text is: not a URL, a URL that is more
// than an origin, or an origin, and then its ASCII serialization. The gate must agree on every row.
TEST(Origins, AreReadAsABrowserReadsThem) {
  // The rows cover default ports, blanks, trailing dots, IPv6, international names, percent
  // escapes, shorthand IPv4 forms, paths, queries, fragments, credentials, wildcards, other
  // schemes and out-of-range parts.
  const std::vector<std::string> given = {
      "HTTPS://10.0.0.5:443/",
      "https://10.0.0.5",
      "http://10.0.0.5:80",
      "http://10.0.0.5:8080/",
      "  https://Example.TEST  ",
      "https://example.test.",
      "http://[::1]:7788",
      "http://[0:0:0:0:0:0:0:1]/",
      "https://[2001:DB8::1]:8443",
      "https://bücher.example",
      "https://BÜCHER.example:8443/",
      "https://xn--bcher-kva.example",
      "https://ex%61mple.test",
      "http://127.1:3000",
      "http://0x7f.0.0.1",
      "http://2130706433",
      "https://example.test/.",
      "localhost:8080",
      "10.0.0.5:8080",
      "https://10.0.0.5/app",
      "https://10.0.0.5?q",
      "https://10.0.0.5/?",
      "https://10.0.0.5#f",
      "https://10.0.0.5/#",
      "https://user@10.0.0.5",
      "https://user:pw@10.0.0.5",
      "https://*.example.test",
      "ftp://10.0.0.5",
      "ws://10.0.0.5",
      "https://",
      "https://10.0.0.5:65536",
      "http://256.0.0.1",
      "https://exa mple.test",
      "https://ex%2Fample.test",
      "not a url",
  };
  boost::json::array input;
  for (const auto& text : given) input.emplace_back(text);
  // The texts go in on stdin as one JSON array, and one verdict comes back for each. The verdict
  // is not-url when URL throws, shape when the text parses but is not a bare http(s) origin, and
  // otherwise its origin.
  os::Command node("node");
  node.args({"-e", R"(
let t='';process.stdin.on('data',d=>t+=d).on('end',()=>{
  console.log(JSON.stringify(JSON.parse(t).map(a=>{
    let u;
    try { u = new URL(a.trim()); } catch (e) { return {kind:'not-url'}; }
    const href = u.href;
    const afterHost = href.slice(href.indexOf('//') + 2 + u.username.length + u.password.length);
    const shaped = (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '' &&
      !u.hostname.includes('*') && u.username === '' && u.password === '' && u.pathname === '/' &&
      !href.includes('?') && !href.includes('#');
    return shaped ? {kind:'origin', origin:u.origin} : {kind:'shape'};
  })));
});)"});
  auto ran = os::run_blocking(std::move(node), {.input = boost::json::serialize(input)});
  // Skips rather than fails when node is missing or exits with a failure.
  if (!ran || !ran->status.success()) GTEST_SKIP() << "Node.js is not there to compare with";
  const auto oracle = boost::json::parse(ran->out).as_array();
  ASSERT_EQ(oracle.size(), given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    const auto& expected = oracle[i].as_object();
    const auto kind = std::string(expected.at("kind").as_string());
    // Each text is normalized on its own, so every refusal maps to its own row.
    const auto ours = auth::normalize_origins({given[i]});
    if (kind == "origin") {
      ASSERT_TRUE(ours.has_value()) << given[i] << ": " << ours.error();
      EXPECT_EQ(ours->origins.front(), std::string_view(expected.at("origin").as_string())) << given[i];
    } else {
      // The message is only built when the assertion fails, that is when ours holds a value, so
      // front() is read only then.
      ASSERT_FALSE(ours.has_value()) << given[i] << " read as " << ours->origins.front();
      EXPECT_EQ(ours.error(), kind == "not-url" ? auth::origin_not_url_text : auth::origin_shape_text) << given[i];
    }
  }
}

// Zero or 17 entries give the count message, while 16 copies of one text pass. The limit therefore
// counts entries given, not distinct origins.
TEST(Origins, AreOneToSixteenAndKeptOnceInFirstOrder) {
  EXPECT_EQ(auth::normalize_origins({}).error(), auth::origin_count_text);
  EXPECT_EQ(auth::normalize_origins(std::vector<std::string>(17, "http://10.0.0.5")).error(), auth::origin_count_text);
  EXPECT_TRUE(auth::normalize_origins(std::vector<std::string>(16, "http://10.0.0.5")).has_value());

  const auto read = auth::normalize_origins(
      {"https://B.test", "HTTPS://10.0.0.5:443/", "https://b.test/", "https://10.0.0.5", "http://b.test:8080"});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->origins, (std::vector<std::string>{"https://b.test", "https://10.0.0.5", "http://b.test:8080"}));
  EXPECT_EQ(read->hosts, (std::set<std::string>{"b.test", "10.0.0.5", "b.test:8080"}));
}

// Entries are read in order, and the first refused entry's reason is the answer, even when a later
// entry would fail differently.
TEST(Origins, TheFirstRefusedOriginAnswers) {
  EXPECT_EQ(auth::normalize_origins({"https://ok.test", "ftp://x.test", "nope"}).error(), auth::origin_shape_text);
  EXPECT_EQ(auth::normalize_origins({"nope", "ftp://x.test"}).error(), auth::origin_not_url_text);
}

}  // namespace remote_auth_origins_test
