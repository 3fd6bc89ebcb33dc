#pragma once

// What the fake forge's server shares between its source files: text helpers for the requests it
// reads, the test certificate authority it makes at start-up, and the routes a test or a scenario
// file gives it. Only the fake forge's own sources include this.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_forge.hpp"

namespace test_support::fake_forge_detail {

std::string lower(std::string_view text);
HeaderList parse_query(std::string_view query);
std::string parameter(const ForgeRequest& request, std::string_view name, std::string fallback);
bool contains_nocase(std::string_view haystack, std::string_view needle);
// The words of a GitHub search text: quoted words unescaped, qualifiers as they stand.
std::vector<std::string> search_terms(std::string_view q);

struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;  // the server's certificate, then the CA's
  std::string server_key_pem;
};

// A test CA and a server certificate for `names` (and 127.0.0.1) that it signed.
TestPki make_pki(const std::vector<std::string>& names);

// A private temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool route_matches(const ForgeRoute& route, const ForgeRequest& request);
// The routes of a scenario file's JSON text; throws on anything it cannot read.
std::vector<ForgeRoute> read_scenario(std::string_view text);

struct RouteState {
  ForgeRoute route;
  std::size_t used = 0;
};

}  // namespace test_support::fake_forge_detail
