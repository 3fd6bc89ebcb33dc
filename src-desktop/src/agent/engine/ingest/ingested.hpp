#pragma once

// What the translation of provider output gives back, and what it reads besides the thread's
// projection. Nothing here changes a projection: the caller commits the rows under the thread's lock.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/handoff/handoff.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::ingest {

// Rows addressed to one child thread (a subagent's conversation); the child-thread step applies them.
struct ChildRows {
  std::string child_thread_id;
  std::vector<contract::DomainEventBody> rows;

  bool operator==(const ChildRows&) const = default;
};

// The result of translating one adapter event.
struct Ingested {
  // Rows to store as events of the thread.
  std::vector<contract::Observation> observations;
  // Partial states shown live and written into the cached projection, never stored.
  std::vector<contract::TurnItem> items;
  std::vector<ChildRows> child_rows;

  bool empty() const noexcept { return observations.empty() && items.empty() && child_rows.empty(); }
  bool operator==(const Ingested&) const = default;
};

// The loaded projections of a thread's child threads, by child thread id. It only refers to them: the
// caller keeps them alive, and unchanged, for the call it passes this to.
class Children {
 public:
  Children() = default;

  // A second projection under the same id replaces the first.
  void add(std::string child_thread_id, const contract::ThreadProjection& projection);
  const contract::ThreadProjection* find(std::string_view child_thread_id) const;
  const std::vector<std::pair<std::string, const contract::ThreadProjection*>>& all() const noexcept {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, const contract::ThreadProjection*>> entries_;
};

// The provider session whose output is translated.
struct Session {
  std::string_view driver;              // e.g. "codex"
  std::string_view provider_thread_id;  // the provider thread it serves
};

// Work of other parts of the application that translation relies on, handed in so that this pure step
// links none of them. A missing function makes the step that needs it do nothing (the provider's
// title is kept only on the provider thread; no late reset time is read; no delivery rows; tool
// arguments and results are kept whole). The hand-off delivery is the engine's own and is set by
// default; a caller may still replace or clear it.
struct Services {
  // The automatic title made from a first message; empty counts as none.
  std::function<std::optional<std::string>(std::string_view text)> title_seed;
  // A cleaned title, or nothing when no usable title remains.
  std::function<std::optional<std::string>(std::string_view text)> sanitize_title;
  // When the exhausted usage limit of a Codex rate-limit reading resets, as RFC 3339 text.
  std::function<std::optional<std::string>(const boost::json::value& reading)> codex_reset;
  // The page-rendering tools' arguments and result, cut down for storage.
  std::function<boost::json::value(const boost::json::value& arguments)> compact_arguments;
  std::function<boost::json::value(const boost::json::value& result)> compact_result;
  // The rows that mark the run's pending history hand-off as delivered once its turn starts.
  std::function<std::vector<contract::Observation>(const contract::ThreadProjection& projection,
                                                   std::string_view run_id, time::DateTimeUtc now)>
      handoff_delivered = &handoff::delivered;
};

// An adapter time in milliseconds since 1970; a value out of the representable range is 1970 itself.
time::DateTimeUtc adapter_time(std::uint64_t ms) noexcept;

// The run provider output belongs to: the run in flight, else the latest executed run, else nothing.
const contract::Run* current_run(const contract::ThreadProjection& projection);

}  // namespace agent::engine::ingest
