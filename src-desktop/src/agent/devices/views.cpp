// Device views: opening one on a simulator (with the hub and the device's stream helper), the
// stream task that keeps its newest picture, and the window's reads.

#include <pthread.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/devices/loopback.hpp"
#include "agent/devices/mjpeg.hpp"
#include "agent/devices/previews.hpp"
#include "agent/devices/state.hpp"
#include "agent/devices/stream_helper.hpp"
#include "agent/instances/shell.hpp"
#include "base/uuid.hpp"
#include "os/base64.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"

namespace agent::devices {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t max_views = 2;
constexpr std::string_view stream_type = "multipart/x-mixed-replace; boundary=frame";

// The content type of the stream: visible ASCII, spaces and tabs only, and exactly the multipart
// type with the boundary "frame" at its start.
bool acceptable_type(std::optional<std::string_view> type) {
  if (!type) return false;
  for (const char c : *type) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte < 0x7f))) return false;
  }
  return type->starts_with(stream_type);
}

// What the reader hands the publisher; both run on one strand. The picture's storage and the
// publisher's Base64 text are reused from picture to picture (each is hundreds of KiB, and making
// and freeing them per picture costs more than reading the stream).
struct Pending {
  std::optional<Clock::time_point> answered;  // when the response head came
  std::string picture;                        // the newest picture, when `fresh`
  bool fresh = false;                         // a picture came that is not yet published
};

// Reads the stream into the decoder; each picture replaces the pending one.
awaitable<void> read_pictures(std::uint16_t port, std::string target, DeviceTimings timings, Pending& pending) {
  mjpeg::Decoder decoder;
  StreamSink sink{
      .head = [&](std::optional<std::string_view> type) -> std::expected<void, DeviceError> {
        if (!acceptable_type(type)) return std::unexpected(DeviceError::stream_invalid);
        pending.answered = Clock::now();
        return {};
      },
      .piece = [&](std::string_view bytes) -> std::expected<void, DeviceError> {
        auto completed = decoder.push(bytes, pending.picture);
        if (!completed) return std::unexpected(completed.error());
        pending.fresh = pending.fresh || *completed;
        return {};
      },
  };
  // How the stream ended is not reported: the view shows "disconnected" whatever it was.
  auto streaming = loopback_stream(port, std::move(target), timings.connect, timings.stream_head, sink);
  auto outcome = co_await std::move(streaming);
  (void)outcome;
}

// Publishes the pending picture at most once a period; ends when nobody read the view for the idle
// time, or no picture came within it after the response.
awaitable<void> publish(ViewCore& view, Pending& pending, DeviceTimings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string encoded;  // after a publication, the storage of the frame it replaced
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = Clock::now();
    if (browser_view::idle_at(view, now, timings.idle)) co_return;
    const bool fresh = pending.fresh;
    if (fresh) os::base64_encode_into(pending.picture, encoded);
    pending.fresh = false;
    {
      std::lock_guard lock(view.frame_mutex);
      if (fresh) {
        ++view.frame.sequence;
        if (!view.frame.data) view.frame.data.emplace();
        view.frame.data->swap(encoded);
        view.frame.phase = model::BrowserViewPhase::live;
      } else if (view.frame.sequence == 0 && pending.answered && now - *pending.answered >= timings.idle) {
        co_return;
      }
    }
    // Ticks missed while busy are skipped, not caught up.
    next += timings.publish_period;
    if (next <= now) next = now + timings.publish_period;
  }
}

awaitable<void> stream(std::shared_ptr<ViewCore> view, std::uint16_t port, std::string target,
                       DeviceTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  Pending pending;
  auto reading = read_pictures(port, std::move(target), timings, pending);
  auto publishing = publish(*view, pending, timings);
  co_await (std::move(reading) || std::move(publishing));
}

// The task of one view: the stream against the view's stop signal, then "disconnected".
awaitable<void> run_view(std::shared_ptr<ViewCore> view, runtime::Watch<bool>::Receiver stop, std::uint16_t port,
                         std::string target, DeviceTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  auto stopping = browser_view::until_stopped(std::move(stop));
  auto streaming = stream(view, port, std::move(target), timings);
  try {
    co_await runtime::on_strand(std::move(stopping) || std::move(streaming));
  } catch (const std::exception&) {
    // Either way the view is over.
  }
  std::lock_guard lock(view->frame_mutex);
  view->frame.phase = model::BrowserViewPhase::disconnected;
}

}  // namespace

// The device views' own thread. A picture stream brings hundreds of socket reads a second; on the
// shared runtime each read's completion wakes another of its threads, which costs more than the
// reading, the decoding and the publishing together. Here they all run where the socket is polled.
class StreamThread {
 public:
  StreamThread()
      : thread_([this] {
          pthread_setname_np(pthread_self(), "vantrel-devview");
          io_.run();
        }) {}
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;
  // The views still streaming end with it, their tasks destroyed unrun.
  ~StreamThread() {
    guard_.reset();
    io_.stop();
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

std::expected<std::string, DeviceError> DevicePreviews::open_stream(std::string thread_id, std::uint16_t port,
                                                                    std::string target) const {
  std::vector<std::unique_ptr<View>> dropped;
  std::lock_guard lock(state_->views_mutex);
  if (shutting_down()) return std::unexpected(DeviceError::unavailable);
  const auto now = Clock::now();
  for (auto it = state_->views.begin(); it != state_->views.end();) {
    const auto& view = it->second;
    const bool remove =
        view->thread_id() == thread_id || browser_view::idle_at(*view->core(), now, state_->options.timings.idle);
    if (remove) {
      dropped.push_back(std::move(it->second));
      it = state_->views.erase(it);
    } else {
      ++it;
    }
  }
  if (state_->views.size() >= max_views) return std::unexpected(DeviceError::capacity);
  auto view = std::make_unique<View>(std::move(thread_id));
  if (!state_->streams) state_->streams = std::make_shared<StreamThread>();
  asio::co_spawn(state_->streams->executor(),
                 run_view(view->core(), view->stop_signal(), port, std::move(target), state_->options.timings),
                 asio::detached);
  std::string id = base::random_uuid();
  state_->views.emplace(id, std::move(view));
  return id;
}

std::expected<model::BrowserViewFrame, DeviceError> DevicePreviews::read(std::string_view thread_id,
                                                                         std::string_view view_id,
                                                                         std::uint64_t after) const {
  std::lock_guard lock(state_->views_mutex);
  const auto it = state_->views.find(view_id);
  if (it == state_->views.end() || it->second->thread_id() != thread_id)
    return std::unexpected(DeviceError::closed);
  return browser_view::read_frame(*it->second->core(), Clock::now(), after);
}

void DevicePreviews::close(std::string_view thread_id, std::string_view view_id) const {
  std::unique_ptr<View> dropped;
  std::lock_guard lock(state_->views_mutex);
  const auto it = state_->views.find(view_id);
  if (it == state_->views.end() || it->second->thread_id() != thread_id) return;
  dropped = std::move(it->second);
  state_->views.erase(it);
}

awaitable<std::expected<void, DeviceError>> DevicePreviews::start_stream_helper(std::string node,
                                                                                std::string device_id) const {
  fs::path state_folder;
  {
    std::unique_ptr<StreamHelper> gone;
    std::lock_guard lock(state_->hub_mutex);
    if (!state_->hub) co_return std::unexpected(DeviceError::unavailable);
    auto& helpers = state_->hub->helpers();
    if (auto it = helpers.find(device_id); it != helpers.end()) {
      if (!ended(it->second->child())) co_return std::expected<void, DeviceError>{};
      gone = std::move(it->second);
      helpers.erase(it);
    }
    state_folder = state_->hub->state_folder();
  }
  const fs::path state_file = state_folder / state_file_name(device_id);
  std::error_code ignored;
  fs::remove(state_file, ignored);
  const auto port = free_loopback_port();
  if (!port) co_return std::unexpected(DeviceError::start_failed);
  auto command = stream_command(node, stream_entry(), state_folder, device_id, *port);
  auto asking = instances::login_path([](pid_t) {});
  auto path = co_await std::move(asking);
  if (path) command.env("PATH", *path);
  auto child = command.spawn();
  if (!child || child->pid() <= 0) co_return std::unexpected(DeviceError::start_failed);
  auto helper = std::make_unique<StreamHelper>(std::move(*child));

  const auto deadline = Clock::now() + state_->options.timings.helper_ready;
  bool ready = false;
  while (!ready && Clock::now() < deadline && !ended(helper->child()) && !shutting_down()) {
    ready = stream_ready(state_file, device_id);
    if (!ready) co_await runtime::sleep(state_->options.timings.ready_pause);
  }
  if (!ready) co_return std::unexpected(DeviceError::start_failed);

  std::unique_ptr<StreamHelper> replaced;
  std::lock_guard lock(state_->hub_mutex);
  if (!state_->hub || state_->hub->state_folder() != state_folder || shutting_down()) {
    replaced = std::move(helper);
    co_return std::unexpected(DeviceError::unavailable);
  }
  replaced = std::exchange(state_->hub->helpers()[device_id], std::move(helper));
  co_return std::expected<void, DeviceError>{};
}

awaitable<std::expected<std::string, DeviceError>> DevicePreviews::open(std::string thread_id, std::string host_id,
                                                                         std::string device_id) const {
  auto turn = co_await state_->setup_lock.lock();
  auto chosen = co_await selected(std::move(host_id), device_id);
  if (!chosen) co_return std::unexpected(chosen.error());
  auto node = co_await login_shell_program("node");
  if (!node) co_return std::unexpected(DeviceError::runtime_missing);
  auto port = co_await start(*node);
  if (!port) co_return std::unexpected(port.error());
  auto helper = co_await start_stream_helper(*node, device_id);
  if (!helper) co_return std::unexpected(helper.error());
  co_return open_stream(std::move(thread_id), *port, stream_target(device_id));
}

}  // namespace agent::devices
