#pragma once

// What a route of the links server answers, before it goes on the wire, and what every route works
// with: the agent services, the store of thread links, the forge settings and client.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "forge/settings.hpp"

namespace http {
class Client;
}
namespace runtime {
class Runtime;
}
namespace agent::services {
struct AgentServices;
}
namespace agent::links {
class ThreadLinks;
}

namespace agent::links_server {

struct Reply {
  unsigned status = 200;
  std::string body;  // empty: no body at all
  std::string_view content_type = "application/json";
};

// The links server's refusal: the status with {"error": message}.
Reply failure(unsigned status, std::string_view message);
// 200 with the value as compact JSON, keys in their order.
Reply answer(const boost::json::value& value);
// 200 with the value as compact JSON, keys sorted at every depth.
Reply sorted_answer(const boost::json::value& value);

// The calling session, from its bearer token.
struct Session {
  std::string thread_id;
  std::filesystem::path worktree;
};

struct Context {
  std::shared_ptr<const services::AgentServices> agents;
  // The application data folder (the forge accounts are read there).
  std::filesystem::path data_dir;
  // Empty until the chat engine has opened.
  std::shared_ptr<links::ThreadLinks> links;
  std::shared_ptr<const http::Client> http;
  forge::Settings forges;
  runtime::Runtime* runtime = nullptr;
};

}  // namespace agent::links_server
