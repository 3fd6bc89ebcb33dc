#pragma once

// One-shot requests (titles, branch names, commit and pull request texts): the helper instance and
// the models to try, one run of a request with a model, and the candidates tried in turn until an
// answer is usable.
//
// `Drafts` is a shared handle over the instance registry, the helper processes and the session
// launcher; it keeps no state of its own. Every run is registered as a helper process while it
// runs, and no candidate starts once the application is closing.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/model/instance.hpp"
#include "agent/names/call.hpp"
#include "agent/services/helper_processes.hpp"
#include "agent/services/instance_registry.hpp"
#include "agent/services/session_launcher.hpp"

namespace agent::services {

class Drafts {
 public:
  Drafts(InstanceRegistry registry, HelperProcesses helpers, SessionLauncher launcher)
      : registry_(std::move(registry)), helpers_(std::move(helpers)), launcher_(std::move(launcher)) {}

  struct Namer {
    model::AgentInstance instance;  // its executable resolved when a path was found
    std::vector<std::optional<std::string>> candidates;  // models to try in order; none: the default
  };
  // The helper instance for a one-shot request and the models to try.
  boost::asio::awaitable<std::optional<Namer>> namer(std::optional<std::string> instance_id,
                                                     std::optional<std::string> model) const;
  // One run of `call` with the helper instance, registered as a helper process while it runs.
  boost::asio::awaitable<std::optional<boost::json::object>> run_call(model::AgentInstance helper,
                                                                      std::optional<std::string> model,
                                                                      names::Call call) const;
  // Tries the namer's candidates in turn until `reader` makes a value of an answer; nothing when
  // none does or the application is closing.
  template <class T>
  boost::asio::awaitable<std::optional<T>> draft(
      names::Call call, std::optional<std::string> instance_id, std::optional<std::string> model,
      std::function<std::optional<T>(const boost::json::object&)> reader) const;

 private:
  // draft without its reader's type: `accept` keeps a value and answers whether it made one.
  boost::asio::awaitable<void> draft_with(names::Call call, std::optional<std::string> instance_id,
                                          std::optional<std::string> model,
                                          std::function<bool(const boost::json::object&)> accept) const;

  InstanceRegistry registry_;
  HelperProcesses helpers_;
  SessionLauncher launcher_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> Drafts::draft(
    names::Call call, std::optional<std::string> instance_id, std::optional<std::string> model,
    std::function<std::optional<T>(const boost::json::object&)> reader) const {
  std::optional<T> value;
  std::function<bool(const boost::json::object&)> accept = [&value, &reader](const boost::json::object& answer) {
    value = reader(answer);
    return value.has_value();
  };
  co_await draft_with(std::move(call), std::move(instance_id), std::move(model), std::move(accept));
  co_return value;
}

}  // namespace agent::services
