/*
 * Implements the telemetry handle: it loads the preferences at open, switches recording on or off,
 * and turns captured events into queued JSON envelopes for the sender. All mutable state is the
 * `State` guarded inside `Inner`. `capture` and `frontend` only try the lock and give up when it
 * is busy, while `open`, `set_enabled`, `stop` and `status` wait for it. An event must pass the
 * endpoint check, the recording and queue-bound checks, then `admit`'s rate, key and once-only
 * rules; the common properties and the envelope are then added, and the sender is woken.
 * `exception` and `frontend` build error events on top of `capture`.
 */
#include "host/telemetry/telemetry.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <utility>

#include "host/telemetry/inner.hpp"

namespace host::telemetry {

namespace {

// The machine word of the build, as the events name it.
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// This runs after the caller's properties are copied in, so these keys overwrite any of the same
// name the caller gave.
void add_common_properties(boost::json::object& properties, std::string_view version) {
  properties["$lib"] = "vantrel";
  properties["$app_version"] = version;
  // Example: "1.4.0-nightly.3" gives nightly and "1.4.0" gives stable.
  properties["release_channel"] = version.find("-nightly.") != std::string_view::npos ? "nightly" : "stable";
  properties["$os"] = "linux";
  properties["arch"] = build_arch();
  properties["$process_person_profile"] = false;
  properties["$geoip_disable"] = true;
  properties["$ip"] = nullptr;
  properties["schema_version"] = 1;
}

// Steps 4 to 7 of recording: the rate window, the key, the once-only events. False: drop.
bool admit(State& state, const Inner& inner, std::string_view name, const std::optional<std::string>& key) {
  const auto now = inner.clock->steady_now();
  // Example: with a 60 s rate_window, an event 61 s after window_start starts a new window at
  // count zero. Inside the window the event is refused once 120 are counted; `capture` raises the
  // count only after queuing.
  if (now - state.window_start >= inner.options.timings.rate_window) {
    state.window_start = now;
    state.window_count = 0;
  } else if (state.window_count >= events_per_window) {
    return false;
  }
  // The rate is checked before the key, so an event dropped for rate does not use up its key.
  if (key) {
    // Once 32 keys are held, every keyed event is dropped, even a new one; a repeated key is
    // dropped too, until `set_enabled` clears the set.
    if (state.seen_keys.size() >= seen_keys_bound) return false;
    if (!state.seen_keys.insert(*key).second) return false;
  }
  if (name == "app_opened") {
    // opened is never reset in this code, so app_opened passes at most once per handle.
    if (state.opened) return false;
    state.opened = true;
  }
  if (name == "app_active") {
    // floor to days on the system clock gives the UTC calendar day, so app_active passes once per
    // such day.
    const auto today = std::chrono::floor<std::chrono::days>(inner.clock->system_now());
    if (state.active_day == today) return false;
    state.active_day = today;
  }
  return true;
}

model::TelemetryStatus status_of(const State& state, const Inner& inner) {
  return {state.revision, inner.options.endpoint.has_value(), state.preferences.enabled, state.settings_error};
}

boost::json::object frontend_frame(const model::TelemetryFrame& frame, const std::string& chunk) {
  boost::json::object out;
  out["platform"] = "web:javascript";
  out["function"] = "application";
  out["filename"] = frame.filename;
  out["lineno"] = frame.lineno;
  // The column is sent one lower, so column 1 becomes 0; `frontend` has already rejected columns
  // below 1.
  out["colno"] = frame.colno - 1;
  out["in_app"] = true;
  // chunk_id is included only for the 8-4-4-4-12 hyphenated hex shape in either case; otherwise
  // the frame goes without it.
  if (chunk.size() == 36 && chunk[8] == '-' && chunk[13] == '-' && chunk[18] == '-' && chunk[23] == '-' &&
      chunk.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos)
    out["chunk_id"] = chunk;
  return out;
}

}  // namespace

// This keeps the seen keys and once-only state; `set_enabled` clears those itself.
void next_revision(State& state) {
  state.revision += 1;
  state.queue.clear();
  if (state.in_flight) state.in_flight->store(true);
}

std::optional<Endpoint> endpoint_for(std::string_view identifier, std::string_view official, std::string_view url,
                                     std::string_view api_key) {
  // Only the official identifier, with a non-empty URL and key, gets an endpoint; an empty
  // official value refuses it even when the identifier is empty too.
  if (official.empty() || identifier != official || url.empty() || api_key.empty()) return std::nullopt;
  return Endpoint{std::string(url), std::string(api_key)};
}

std::string event_timestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Example: 12:00:05.25 gives "…T12:00:05.250+00:00". 250000000 loses two groups of three zeros
  // to become 250 with 3 digits; 1000 ns becomes "000001" with 6 digits; a whole second has no
  // fraction.
  const auto nanos = time_point_cast<nanoseconds>(at);
  const auto secs = floor<seconds>(nanos);
  auto fraction = static_cast<std::int64_t>((nanos - secs).count());
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (fraction != 0) {
    int digits = 9;
    while (digits > 3 && fraction % 1000 == 0) {
      fraction /= 1000;
      digits -= 3;
    }
    text += fmt::format(".{:0{}}", fraction, digits);
  }
  return text + "+00:00";
}

Telemetry Telemetry::open(std::filesystem::path data_dir, std::string version, Options options,
                          const base::Clock& clock) {
  auto inner = std::make_shared<Inner>();
  inner->data_dir = std::move(data_dir);
  inner->options = std::move(options);
  inner->version = std::move(version);
  // Only the clock's address is kept, so the clock must outlive the handle and every copy of it.
  inner->clock = &clock;
  {
  auto state = inner->state.lock_anyway();
  // An unreadable or invalid file turns recording off and sets settings_error until `set_enabled`
  // writes the file successfully.
  if (auto read = load_preferences(inner->data_dir)) {
    state->preferences = *read;
  } else {
    state->preferences = {1, false, std::nullopt};
    state->settings_error = true;
  }
  if (!state->preferences.enabled) state->preferences.installation_id.reset();
  // An identifier is created and saved only when telemetry is enabled, an endpoint exists and the
  // file was valid. A failed save sets settings_error, which stops recording even though the
  // identifier stays in memory.
  if (state->preferences.enabled && inner->options.endpoint && !state->preferences.installation_id &&
      !state->settings_error) {
    state->preferences.installation_id = new_installation_id();
    state->settings_error = !save_preferences(inner->data_dir, state->preferences);
  }
  state->window_start = clock.steady_now();
  }
  return Telemetry(std::move(inner));
}

model::TelemetryStatus Telemetry::set_enabled(bool enabled) const {
  {
    auto state = inner_->state.lock_anyway();
    // The revision is raised first, emptying the queue and cancelling the send in flight whether
    // or not the write below succeeds.
    next_revision(*state);
    auto next = state->preferences;
    next.enabled = enabled;
    // Disabling takes effect in memory even if the write fails; enabling takes effect only when
    // the write succeeds.
    if (!enabled) {
      next.installation_id.reset();
      state->preferences.installation_id.reset();
      state->preferences.enabled = false;
    } else if (!next.installation_id && inner_->options.endpoint) {
      next.installation_id = new_installation_id();
    }
    const bool written = save_preferences(inner_->data_dir, next);
    state->settings_error = !written;
    if (written) state->preferences = std::move(next);
    // The seen keys, the active day and the last view restart, so those events can be recorded
    // again.
    state->seen_keys.clear();
    state->active_day.reset();
    state->last_view.reset();
  }
  inner_->wake.notify_one();
  capture("app_opened", boost::json::object{});
  return status();
}

void Telemetry::stop() const {
  {
    auto state = inner_->state.lock_anyway();
    state->stopped = true;
    next_revision(*state);
  }
  inner_->wake.notify_one();
}

model::TelemetryStatus Telemetry::status() const {
  auto state = inner_->state.lock_anyway();
  return status_of(*state, *inner_);
}

void Telemetry::capture(std::string_view name, const boost::json::value& properties,
                        std::optional<std::string> key) const {
  if (!inner_->options.endpoint) return;
  {
    // try_lock means a caller never waits: the event is dropped while another holder has the lock.
    auto state = inner_->state.try_lock();
    if (!state) return;
    auto& s = **state;
    // A full queue of 64 drops the new event and keeps the older ones.
    if (!s.recording() || s.queue.size() >= queue_bound) return;
    if (!admit(s, *inner_, name, key)) return;
    boost::json::object own;
    // Non-object properties are ignored, leaving only the common ones.
    if (const auto* given = properties.if_object()) own = *given;
    add_common_properties(own, inner_->version);
    boost::json::object envelope;
    envelope["api_key"] = inner_->options.endpoint->api_key;
    // recording() has already required an identifier.
    envelope["distinct_id"] = *s.preferences.installation_id;
    envelope["event"] = name;
    envelope["properties"] = std::move(own);
    envelope["timestamp"] = event_timestamp(inner_->clock->system_now());
    s.queue.push_back(std::move(envelope));
    s.window_count += 1;
  }
  inner_->wake.notify_one();
}

void Telemetry::frontend(const model::TelemetryEvent& event) const {
  if (std::holds_alternative<model::TelemetryActive>(event)) {
    capture("app_active", boost::json::object{});
    return;
  }
  if (const auto* opened = std::get_if<model::TelemetryViewOpened>(&event)) {
    {
      auto state = inner_->state.try_lock();
      if (!state) return;
      auto& s = **state;
      // A view opened twice in a row is recorded once, and last_view is updated before `capture`
      // runs its own checks.
      if (!s.recording() || s.last_view == opened->view) return;
      s.last_view = opened->view;
    }
    capture("view_opened", boost::json::object{{"view", model::name_of(opened->view)}});
    return;
  }
  const auto& error = std::get<model::TelemetryFrontendError>(event);
  std::vector<boost::json::object> frames;
  // At most the first 10 frames are examined. Frames with a line or column outside 1 to
  // 10,000,000, or whose file gets no chunk from options.chunks, are left out; without a chunks
  // function, every frame is left out.
  const std::size_t looked_at = std::min<std::size_t>(error.frames.size(), 10);
  for (std::size_t i = 0; i < looked_at; ++i) {
    const auto& frame = error.frames[i];
    if (frame.lineno < 1 || frame.lineno > 10'000'000 || frame.colno < 1 || frame.colno > 10'000'000) continue;
    if (!inner_->options.chunks) continue;
    const auto chunk = inner_->options.chunks(frame.filename);
    if (!chunk) continue;
    frames.push_back(frontend_frame(frame, *chunk));
  }
  exception(model::name_of(error.error), boost::json::string(model::name_of(error.source)), std::move(frames),
            false);
}

void Telemetry::exception(std::string_view type, const boost::json::value& source,
                          std::vector<boost::json::object> frames, bool handled) const {
  // Example: type T, source "s" and no frames give the key T:"s":null, so the same error with the
  // same last frame is recorded once while that key is held.
  const std::string last = frames.empty() ? std::string("null") : boost::json::serialize(frames.back());
  std::string key = fmt::format("{}:{}:{}", type, boost::json::serialize(source), last);
  boost::json::array frame_list;
  for (auto& frame : frames) frame_list.push_back(std::move(frame));
  boost::json::object entry;
  entry["type"] = type;
  entry["value"] = type;
  entry["mechanism"] = boost::json::object{{"handled", handled}, {"synthetic", false}};
  entry["stacktrace"] = boost::json::object{{"type", "raw"}, {"frames", std::move(frame_list)}};
  boost::json::object properties;
  properties["error_code"] = type;
  properties["error_source"] = source;
  properties["$exception_list"] = boost::json::array{std::move(entry)};
  capture("$exception", properties, std::move(key));
}

std::vector<boost::json::object> Telemetry::queued() const {
  auto state = inner_->state.lock_anyway();
  // The queue is copied under the lock; the events stay queued.
  return {state->queue.begin(), state->queue.end()};
}

}  // namespace host::telemetry
