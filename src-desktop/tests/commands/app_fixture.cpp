#include "commands/app_fixture.hpp"

#include <boost/json/parse.hpp>

namespace commands_test {

Call::Call(std::string command, std::string_view body, std::optional<std::string> url) {
  invocation.command = std::move(command);
  invocation.body = boost::json::parse(body);
  invocation.url = std::move(url);
  invocation.resolver = shell::Resolver([promise = promise](shell::Answer answer) {
    promise->set_value(Outcome{std::move(answer), std::this_thread::get_id()});
  });
}

}  // namespace commands_test
