#pragma once

// A fake npm registry on 127.0.0.1 answering the latest-version endpoint
// ("<base>/<package with / as %2F>/latest") the way the real one does, or with the failure a test
// chooses (404, 500, an oversized body, a slow answer).

#include <string>

#include "support/fake_http_server.hpp"

namespace test_support {

class FakeNpmRegistry {
 public:
  static std::string latest_path(const std::string& package) {
    std::string path = "/";
    for (const char c : package) path += c == '/' ? std::string("%2F") : std::string(1, c);
    return path + "/latest";
  }

  std::string base() const { return server_.base(); }

  // The package's latest version, in the registry's form of the answer.
  void publish(const std::string& package, const std::string& version) {
    server_.route(latest_path(package),
                  {.body = R"({"name":")" + package + R"(","version":")" + version + R"(","dist":{"tarball":"x"}})"});
  }
  void answer(const std::string& package, const Route& route) { server_.route(latest_path(package), route); }

  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  FakeHttpServer server_;
};

}  // namespace test_support
