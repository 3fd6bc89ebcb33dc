#include "agent/jsonrpc/connection.hpp"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "agent/jsonrpc/wire.hpp"
#include "agent/processes/markers.hpp"
#include "agent/processes/strays.hpp"
#include "agent/processes/termination.hpp"
#include "base/uuid.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace agent::jsonrpc {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view not_running = "The process is not running.";
constexpr std::string_view stopped = "The process was stopped.";
constexpr std::string_view ended = "The process ended.";
constexpr std::string_view stopped_reading = "The process stopped reading.";
constexpr std::string_view line_too_long = "The process wrote a line longer than 64 MiB.";

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::jsonrpc");
  return logger;
}

}  // namespace

class Shared {
 public:
  std::string owner;
  pid_t group = 0;
  asio::any_io_executor reader_strand;
  ConnectionTimings timings;
  os::Fd leader_pidfd;  // a duplicate of the child's pidfd, for the termination
  std::filesystem::path marker;  // the owner-marker file; empty when none was written

  // The child's standard input; absent once closed. Held for a whole line.
  runtime::AsyncMutex stdin_lock;
  std::optional<asio::posix::stream_descriptor> stdin_stream;

  std::atomic<std::uint64_t> next_id{1};

  // The error output while starting: its last bytes, up to twice the log's limit.
  std::mutex start_errors_mutex;
  bool starting = true;
  std::string start_errors;
  std::atomic<bool> signalled{false};
  std::atomic<bool> stopped_by_owner{false};  // the first signal came from the owner, not the reader

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  ~Shared() {
    // Normally the reader reaps the child after the termination. When the reader never got there
    // (its runtime went away), the child is dropped only once its tree got the SIGKILL, and the
    // process-wide reaper takes it from there.
    auto termination = current_termination();
    std::optional<os::Child> child = take_child();
    if (child && termination && !termination->finished()) {
      auto held = std::make_shared<std::optional<os::Child>>(std::move(child));
      termination->on_finished([held] { held->reset(); });
    }
  }

  void set_child(os::Child child) {
    std::lock_guard lock(child_mutex_);
    child_.emplace(std::move(child));
  }

  std::optional<os::Child> take_child() {
    std::lock_guard lock(child_mutex_);
    std::optional<os::Child> out = std::move(child_);
    child_.reset();
    return out;
  }

  void add_pending(std::uint64_t id, runtime::Oneshot<Outcome>::Sender sender) {
    std::lock_guard lock(pending_mutex_);
    pending_.insert_or_assign(id, std::move(sender));
  }

  std::optional<runtime::Oneshot<Outcome>::Sender> take_pending(std::uint64_t id) {
    std::lock_guard lock(pending_mutex_);
    auto node = pending_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  void fail_pending(std::string_view message) {
    std::unordered_map<std::uint64_t, runtime::Oneshot<Outcome>::Sender> taken;
    {
      std::lock_guard lock(pending_mutex_);
      taken.swap(pending_);
    }
    for (auto& [id, sender] : taken) sender.send(std::unexpected(RpcError{-32000, std::string(message), std::nullopt, false}));
  }

  // `by_owner`: asked for by the connection's owner, not by the reader after the output ended.
  void signal_group(bool by_owner = true) {
    if (group == 0) return;
    std::lock_guard lock(termination_mutex_);
    if (signalled.exchange(true)) return;
    stopped_by_owner = by_owner;
    termination_ = processes::Termination::start(processes::TerminationTarget{
        .group = group,
        .leader_pidfd = leader_pidfd.get(),
        .needle = processes::owner_needle(owner),
        .grace = timings.kill_grace,
    });
    // The tree got its SIGKILL: nothing is left for a later start to sweep.
    if (!marker.empty()) termination_->on_finished([file = marker] { processes::remove_marker(file); });
  }

  std::shared_ptr<processes::Termination> current_termination() {
    std::lock_guard lock(termination_mutex_);
    return termination_;
  }

  void set_end_reason(EndReason::Kind kind, std::string message) {
    std::lock_guard lock(reason_mutex_);
    if (!reason_) reason_ = EndReason{kind, std::move(message)};
  }

  std::optional<EndReason> end_reason() {
    std::lock_guard lock(reason_mutex_);
    return reason_;
  }

 private:
  std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, runtime::Oneshot<Outcome>::Sender> pending_;
  std::mutex child_mutex_;
  std::optional<os::Child> child_;
  // Taken for the whole of signal_group, so that whoever comes second finds the termination.
  std::mutex termination_mutex_;
  std::shared_ptr<processes::Termination> termination_;
  std::mutex reason_mutex_;
  std::optional<EndReason> reason_;
};

namespace {

// Completes once the tree got its final SIGKILL (at once when signal_group never ran).
awaitable<void> terminated(std::shared_ptr<processes::Termination> termination) {
  if (!termination || termination->finished()) co_return;
  auto [sender, receiver] = runtime::make_oneshot<bool>();
  auto held = std::make_shared<runtime::Oneshot<bool>::Sender>(std::move(sender));
  termination->on_finished([held] { held->send(true); });
  auto done = co_await receiver.receive();
  (void)done;
}

awaitable<void> kill_tree(std::shared_ptr<Shared> shared) {
  // Failed before the signals, so that the reader, seeing the output end, cannot fail them first
  // with "The process ended.".
  shared->fail_pending(stopped);
  shared->signal_group();
  co_await terminated(shared->current_termination());
  std::optional<os::Child> child = shared->take_child();
  if (child && !child->status()) {
    (void)child->kill(SIGKILL);
    auto status = co_await child->wait();
    (void)status;
  }
  {
    auto guard = co_await shared->stdin_lock.lock();
    shared->stdin_stream.reset();
  }
  shared->fail_pending(stopped);
}

awaitable<std::expected<void, AgentError>> write_line(std::shared_ptr<Shared> shared, std::string line) {
  auto guard = co_await shared->stdin_lock.lock();
  if (!shared->stdin_stream) co_return agent::fail(std::string(not_running));
  auto [ec, written] = co_await asio::async_write(*shared->stdin_stream, asio::buffer(line), use_tuple);
  (void)written;
  // A cancelled write (a time-out) is a cancellation, not a failure of the pipe.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return agent::fail(ec.message());
  co_return std::expected<void, AgentError>{};
}

using Encoded = std::expected<std::string, AgentError>;

// The line of `message`, made when the operation is called, so that the caller's value may go.
Encoded encode(const boost::json::value& message) {
  try {
    return wire::encode(message);
  } catch (const std::exception& e) {
    return agent::fail(std::string(e.what()));
  }
}

awaitable<std::expected<void, AgentError>> write_encoded(std::shared_ptr<Shared> shared, Encoded line) {
  if (!line) co_return agent::fail(std::move(line.error()));
  auto written = co_await write_line(std::move(shared), std::move(*line));
  co_return written;
}

awaitable<std::expected<void, AgentError>> write_bounded_encoded(std::shared_ptr<Shared> shared, Encoded line) {
  std::optional<std::expected<void, AgentError>> written =
      co_await runtime::timeout(write_encoded(shared, std::move(line)), shared->timings.write);
  if (written) co_return std::move(*written);
  shared->set_end_reason(EndReason::Kind::StoppedReading, std::string(stopped_reading));
  co_await kill_tree(shared);
  co_return agent::fail(std::string(stopped_reading));
}

// The write of a request and the wait for its answer, under one time-out.
awaitable<Outcome> exchange(std::shared_ptr<Shared> shared, std::uint64_t id, Encoded line,
                            runtime::Oneshot<Outcome>::Receiver answer) {
  auto written = co_await write_encoded(shared, std::move(line));
  if (!written) {
    shared->take_pending(id);
    co_return std::unexpected(RpcError{-32000, written.error().message(), std::nullopt, false});
  }
  auto received = co_await answer.receive();
  if (!received) co_return std::unexpected(RpcError{-32000, std::string(ended), std::nullopt, false});
  co_return std::move(*received);
}

// The messages of one read, handed to the adapter in one send.
using Batch = std::vector<Incoming>;

// Hands the batch to the adapter. False once the adapter's receiver is gone.
bool flush(const runtime::QueueSender<Incoming>& out, Batch& batch) {
  if (batch.empty()) return true;
  const bool sent = out.send_all(batch);
  batch.clear();
  return sent;
}

// Hands one output line to its waiting request or adds it to the batch. False once the adapter's
// receiver is gone.
bool deliver(Shared& shared, const runtime::QueueSender<Incoming>& out, Batch& batch, std::string_view bytes,
             wire::Line line) {
  if (const auto* refused = std::get_if<wire::Refused>(&line)) {
    // Only the last line of an ended output gets here: there is nobody left to answer.
    log()->warn("dropped an agent's last request, whose id is {}", refused->why);
    return true;
  }
  if (std::holds_alternative<wire::Skipped>(line)) {
    // Only the length: agent output never reaches the log.
    log()->debug("skipped an output line of {} bytes that is not a JSON object", bytes.size());
    return true;
  }
  if (auto* answer = std::get_if<wire::Answer>(&line)) {
    if (auto waiting = shared.take_pending(answer->id)) {
      // What came before the answer is queued before its requester resumes.
      const bool open = flush(out, batch);
      waiting->send(std::move(answer->outcome));
      return open;
    }
    batch.emplace_back(incoming::Response{answer->id, std::move(answer->outcome)});
    return true;
  }
  batch.push_back(std::move(std::get<Incoming>(line)));
  return true;
}

// Reads the output line by line until it ends, overflows or nobody listens any more. The lines of
// one read go out together (a streaming agent then costs one wake-up of the adapter per read, not
// per line); `batch` is empty whenever this waits.
awaitable<void> read_lines(const std::shared_ptr<Shared>& shared, asio::posix::stream_descriptor& output,
                           const runtime::QueueSender<Incoming>& out, Batch& batch) {
  wire::LineBuffer lines;
  bool output_ended = false;
  bool refused_before = false;
  for (;;) {
    while (auto line = lines.next_line()) {
      wire::Line parsed = wire::parse_line(*line);
      if (const auto* refused = std::get_if<wire::Refused>(&parsed)) {
        // One warning per agent: a flood of such requests must not flood the log too.
        log()->log(refused_before ? spdlog::level::debug : spdlog::level::warn,
                   "refused an agent's request whose id is {}", refused->why);
        refused_before = true;
        if (!flush(out, batch)) co_return;
        // Written from here, so that a flood of such requests waits on the agent reading them.
        auto written = co_await write_bounded_encoded(shared, encode(wire::refusal()));
        (void)written;
        continue;
      }
      if (!deliver(*shared, out, batch, *line, std::move(parsed))) co_return;
    }
    if (!flush(out, batch)) co_return;
    if (lines.overflowed()) {
      log()->warn("an agent wrote a line longer than {} bytes; its connection ends", wire::LineBuffer::max_line);
      shared->set_end_reason(EndReason::Kind::LineTooLong, std::string(line_too_long));
      co_return;
    }
    if (output_ended) {
      if (auto rest = lines.take_rest()) {
        if (deliver(*shared, out, batch, *rest, wire::parse_line(*rest))) (void)flush(out, batch);
      }
      co_return;
    }
    const std::span<char> room = lines.prepare();
    auto [ec, n] = co_await output.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
    lines.commit(n);
    if (ec || n == 0) output_ended = true;
  }
}

// Reads the agent's error output until it ends: kept while the agent starts, dropped afterwards.
// When it ends during the start and the owner did not stop the agent, the log gets its tail.
awaitable<void> error_reader(std::shared_ptr<Shared> shared, asio::posix::stream_descriptor errors) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await errors.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec || n == 0) break;
    std::lock_guard lock(shared->start_errors_mutex);
    if (!shared->starting) continue;
    shared->start_errors.append(buffer.data(), n);
    if (shared->start_errors.size() > 2 * start_error_limit)
      shared->start_errors.erase(0, shared->start_errors.size() - 2 * start_error_limit);
  }
  std::string collected;
  {
    std::lock_guard lock(shared->start_errors_mutex);
    if (!shared->starting) co_return;
    collected = std::move(shared->start_errors);
  }
  if (shared->signalled && shared->stopped_by_owner) co_return;
  const std::string tail = start_error_tail(collected);
  if (tail.empty())
    log()->warn("an agent program ended during its start without error output");
  else
    log()->warn("an agent program ended during its start; its error output ends with: {}", tail);
}

// The one reader task of a connection: lines until the output ends, then the end of the tree, the
// reap, the failure of what still waits, and Exited.
awaitable<void> reader(std::shared_ptr<Shared> shared, asio::posix::stream_descriptor output,
                       runtime::QueueSender<Incoming> out) {
  Batch batch;
  try {
    co_await read_lines(shared, output, out, batch);
  } catch (const std::exception& e) {
    log()->error("reading an agent's output failed: {}", e.what());
    // The lines read before the failure still count.
    (void)flush(out, batch);
  }
  output.close();

  std::optional<int> code;
  try {
    shared->signal_group(false);
    co_await terminated(shared->current_termination());
    std::optional<os::Child> child = shared->take_child();
    if (child) {
      auto status = co_await child->wait();
      if (status) code = status->code();
    }
  } catch (const std::exception& e) {
    log()->error("ending an agent process failed: {}", e.what());
  }
  shared->fail_pending(ended);
  // Later writes say the process is not running; a writer stuck on the pipe keeps it instead.
  if (auto guard = shared->stdin_lock.try_lock()) shared->stdin_stream.reset();
  out.send(Incoming(incoming::Exited{code, shared->end_reason()}));
}

}  // namespace

// ---- KillHandle ----------------------------------------------------------------------------------

void KillHandle::kill() const {
  if (!shared_) return;
  shared_->fail_pending(stopped);
  shared_->signal_group();
}

void KillHandle::signal_group() const {
  if (shared_) shared_->signal_group();
}

void KillHandle::fail_pending(std::string_view message) const {
  if (shared_) shared_->fail_pending(message);
}

bool KillHandle::wait_terminated(std::chrono::steady_clock::time_point deadline) const {
  if (!shared_) return true;
  auto termination = shared_->current_termination();
  return !termination || termination->wait_until(deadline);
}

std::optional<EndReason> KillHandle::end_reason() const { return shared_ ? shared_->end_reason() : std::nullopt; }

int KillHandle::pid() const { return shared_ ? shared_->group : 0; }

std::string KillHandle::owner() const { return shared_ ? shared_->owner : std::string(); }

// ---- Start errors --------------------------------------------------------------------------------

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The last `limit` bytes of `line`, starting at a character (never inside a UTF-8 sequence).
std::string_view line_end(std::string_view line, std::size_t limit) {
  if (line.size() <= limit) return line;
  std::size_t from = line.size() - limit;
  while (from < line.size() && (static_cast<unsigned char>(line[from]) & 0xc0) == 0x80) ++from;
  return line.substr(from);
}

}  // namespace

std::string start_error_tail(std::string_view collected) {
  constexpr std::string_view joint = " | ";
  std::vector<std::string> lines;
  std::string current;
  const auto end_line = [&] {
    if (current.find_first_not_of(' ') != std::string::npos) lines.push_back(std::move(current));
    current.clear();
  };
  for (char c : collected) {
    if (c == '\n' || c == '\r') {
      end_line();
    } else if (c == '\t') {
      current += ' ';
    } else if (!is_control(static_cast<unsigned char>(c))) {
      current += c;
    }
  }
  end_line();
  // The last lines that fit, newest kept first.
  std::vector<std::string_view> kept;
  std::size_t size = 0;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::size_t added = line->size() + (kept.empty() ? 0 : joint.size());
    if (size + added > start_error_limit) {
      if (kept.empty()) kept.push_back(line_end(*line, start_error_limit));
      break;
    }
    kept.push_back(*line);
    size += added;
  }
  std::string out;
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
    if (!out.empty()) out += joint;
    out += *line;
  }
  return out;
}

// ---- Connection ----------------------------------------------------------------------------------

std::expected<std::pair<std::shared_ptr<Connection>, IncomingReceiver>, os::ProcessError> Connection::spawn(
    asio::any_io_executor executor, SpawnSpec setup) {
  const std::string owner = base::random_uuid();
  os::Command command(setup.program);
  command.args(setup.args)
      .std_in(os::Stdio::Piped)
      .std_out(os::Stdio::Piped)
      .std_err(os::Stdio::Piped)
      .own_process_group()
      .parent_death_signal(SIGKILL)
      .kill_on_drop();
  if (!setup.cwd.empty()) command.current_dir(setup.cwd);
  for (auto& name : setup.env_remove) command.env_remove(std::move(name));
  for (auto& [name, value] : setup.env_set) command.env(std::move(name), std::move(value));
  command.env(std::string(processes::owner_variable), owner);

  auto child = command.spawn();
  if (!child) return std::unexpected(child.error());

  auto shared = std::make_shared<Shared>();
  shared->owner = owner;
  shared->group = child->pid();
  shared->timings = setup.timings;
  shared->leader_pidfd.reset(::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0));
  if (!setup.marker_dir.empty()) {
    // Written before the first line goes out; a child that has already ended leaves none.
    auto marker = processes::record_marker(setup.marker_dir, child->pid(), owner);
    if (marker)
      shared->marker = std::move(*marker);
    else
      log()->warn("an agent process marker could not be written: {}", marker.error());
  }
  shared->reader_strand = asio::make_strand(executor);
  shared->stdin_stream.emplace(executor, child->std_in().release());
  asio::posix::stream_descriptor output(shared->reader_strand, child->std_out().release());
  asio::posix::stream_descriptor errors(executor, child->std_err().release());
  shared->set_child(std::move(*child));
  asio::co_spawn(executor, error_reader(shared, std::move(errors)), asio::detached);

  auto [sender, receiver] = runtime::make_queue<Incoming>();
  asio::co_spawn(shared->reader_strand, reader(shared, std::move(output), std::move(sender)), asio::detached);
  return std::pair{std::shared_ptr<Connection>(new Connection(std::move(shared))), std::move(receiver)};
}

Connection::Connection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Connection::~Connection() {
  if (shared_) shared_->signal_group();
}

awaitable<Outcome> Connection::request(std::string method, boost::json::value params) {
  auto shared = shared_;
  const std::uint64_t id = shared->next_id.fetch_add(1);
  auto [sender, receiver] = runtime::make_oneshot<Outcome>();
  // Registered before the line goes out, so that an answer coming back at once is matched.
  shared->add_pending(id, std::move(sender));
  Encoded line = encode(wire::request(id, method, std::move(params)));

  std::optional<Outcome> answered =
      co_await runtime::timeout(exchange(shared, id, std::move(line), std::move(receiver)), shared->timings.request);
  if (answered) co_return std::move(*answered);

  shared->take_pending(id);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(shared->timings.request).count();
  std::string text = fmt::format("{} did not answer within {}s.", method, seconds);
  shared->set_end_reason(EndReason::Kind::Unanswered, text);
  co_await kill_tree(shared);
  co_return std::unexpected(RpcError{-32001, std::move(text), std::nullopt, false});
}

awaitable<std::expected<void, AgentError>> Connection::notify(std::string method, boost::json::value params) {
  return write_bounded_encoded(shared_, encode(wire::notification(method, std::move(params))));
}

awaitable<std::expected<void, AgentError>> Connection::respond(boost::json::value id, boost::json::value result) {
  return write_bounded_encoded(shared_, encode(wire::result(std::move(id), std::move(result))));
}

awaitable<std::expected<void, AgentError>> Connection::respond_error(boost::json::value id, std::int64_t code,
                                                                      std::string message) {
  return write_bounded_encoded(shared_, encode(wire::error(std::move(id), code, message)));
}

awaitable<std::expected<void, AgentError>> Connection::send_request_as(std::uint64_t id, std::string method,
                                                                        boost::json::value params) {
  return write_bounded_encoded(shared_, encode(wire::request(id, method, std::move(params))));
}

awaitable<std::expected<void, AgentError>> Connection::write(const boost::json::value& message) {
  return write_encoded(shared_, encode(message));
}

awaitable<std::expected<void, AgentError>> Connection::write_bounded(const boost::json::value& message) {
  return write_bounded_encoded(shared_, encode(message));
}

awaitable<void> Connection::kill() { return kill_tree(shared_); }

KillHandle Connection::kill_handle() const { return KillHandle(shared_); }

asio::any_io_executor Connection::executor() const { return shared_->reader_strand; }

void Connection::end_start() {
  std::lock_guard lock(shared_->start_errors_mutex);
  shared_->starting = false;
  shared_->start_errors = std::string();
}

std::uint64_t Connection::next_id() { return shared_->next_id.fetch_add(1); }

int Connection::pid() const { return shared_->group; }

std::string Connection::owner() const { return shared_->owner; }

std::optional<EndReason> Connection::end_reason() const { return shared_->end_reason(); }

bool Connection::stopped_by_owner() const { return shared_->stopped_by_owner && !shared_->end_reason(); }

}  // namespace agent::jsonrpc
