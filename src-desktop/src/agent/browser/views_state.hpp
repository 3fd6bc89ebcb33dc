#pragma once

// The insides of the page views, shared by the registry (views.cpp) and the streaming task
// (views_stream.cpp); kept out of views.hpp so that the registry's users compile neither the
// locks nor the watch channel.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/browser/view_core.hpp"
#include "agent/browser/views.hpp"

namespace agent::browser_view {

// The task of one view: the screencast of the page at `socket` until the stop signal, the page's
// end, a failure or `idle` without a read; then "disconnected".
boost::asio::awaitable<void> stream(std::string socket, std::shared_ptr<ViewCore> view,
                                    runtime::Watch<bool>::Receiver stop, bool expanded, const base::Clock& clock,
                                    ViewTimings timings);

struct BrowserViews::State {
  State(runtime::Runtime& runtime, const base::Clock& clock, ViewTimings timings)
      : runtime(runtime), clock(clock), timings(timings) {}

  runtime::Runtime& runtime;
  const base::Clock& clock;
  const ViewTimings timings;
  std::mutex mutex;  // the views lock
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;
};

}  // namespace agent::browser_view
