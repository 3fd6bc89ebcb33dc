#pragma once

// A line-delimited JSON-RPC 2.0 connection to an agent program run as a child process.
//
// The connection owns the child: it starts it as the leader of a new process group, with the
// owner marker VANTREL_AGENT_PROCESS_OWNER=<fresh UUID> in its environment so that descendants
// that leave the group can still be found (agent/processes), with SIGKILL as its parent-death
// signal so that it ends when this process dies, and with a marker file (when the launch names a
// folder) that the next start sweeps (agent/processes/markers.hpp); runs one reader task that turns each
// output line into the answer of a waiting request or an `Incoming` message, bounds every write in
// time, and ends the whole process tree when the output ends, when it is killed, or when the last
// reference to it is dropped.
//
// Ending the tree (signal_group, once per connection): SIGTERM to the child's group and to every
// process carrying the owner marker (each checked and then held by a pidfd), SIGKILL as soon as
// nothing of it runs any more or after the kill grace, sent from a thread of its own so that no
// caller waits for it. The child is reaped only after that SIGKILL, which keeps its group id from
// being reused while the group is signalled.
//
// When the connection ends the agent for a cause of its own (a line over 64 MiB, input left unread
// past the write time-out, a request left unanswered), `Exited` and end_reason() name the cause.
//
// A request of the agent whose id could not be written back exactly as sent (wire.hpp) never
// reaches the adapter: the reader answers it with "Invalid Request" under the id null itself,
// waiting for that write as for any other, so a flood of them moves at the agent's reading pace.
//
// Every message goes out as one compact JSON line with its keys in ascending order. Requests get
// ids 1, 2, ... from one counter per connection, which adapters may also draw from for requests
// whose answers they want as `Incoming::Response` (send_request_as).
//
// Threads: any number of tasks may use one connection at once; lines of concurrent writers never
// interleave. The reader task holds only the shared state, so dropping the Connection does not
// stop it: it ends when the killed child's output ends, after sending `Exited`.
//
// The reader runs on a strand of its own, executor(), and hands over the messages of each read
// together. The task that handles them (an adapter's pump) belongs on that strand too: it then
// takes each batch between two reads, and the messages are allocated and freed without two threads
// working the allocator's same arena at once, which was the largest cost of a streaming agent.
//
// Nothing an agent writes, and nothing sent to it, is ever logged, with one exception: the standard
// error of a program that ends during its start. It is collected (its last 8 KiB) only until the
// adapter calls end_start(); when the program ends before that, by itself, the log gets the last
// lines of it (start_error_tail), so that a refusal the program explains only there ("cannot be
// used with root") can be found. The answer never holds it. After the start the error output is
// read and dropped, as the null device would.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/jsonrpc/incoming.hpp"
#include "os/process.hpp"
#include "runtime/queue.hpp"

namespace agent::jsonrpc {

using IncomingReceiver = runtime::QueueReceiver<Incoming>;

struct ConnectionTimings {
  std::chrono::milliseconds request = std::chrono::seconds(120);  // a request's answer
  std::chrono::milliseconds write = std::chrono::seconds(30);     // a bounded write
  // Between SIGTERM to the group and its strays and the SIGKILL that follows.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(3);
};

struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;  // empty: this process's own
  std::vector<std::pair<std::string, std::string>> env_set;  // after the removals, in order
  std::vector<std::string> env_remove;
  ConnectionTimings timings;
  // Where the child's owner-marker file goes while it runs (agent/processes/markers.hpp), so that a
  // later start can end what a crash of this process left running; empty: no file.
  std::filesystem::path marker_dir;
};

class Shared;  // the state shared by a connection, its reader task and its kill handles

// The most of an agent's error output the log gets when the agent ends during its start.
inline constexpr std::size_t start_error_limit = 4096;

// What the log gets of the error output `collected` while starting: its last lines, at most
// start_error_limit bytes, control characters removed (a tab becomes a space), empty lines left
// out, the lines joined with " | ". A line longer than the limit keeps its end, cut at a character.
std::string start_error_tail(std::string_view collected);

// Stops a connection's process tree without owning the connection. Never waits.
class KillHandle {
 public:
  KillHandle() = default;
  explicit KillHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // fail_pending("The process was stopped."), then signal_group. Never waits.
  void kill() const;
  // Ends the child's process group and every process of this user that carries the connection's
  // exact owner marker (start time checked, then held by a pidfd): SIGTERM now, SIGKILL from the
  // terminator thread once nothing runs or after the kill grace. Only the first call on a
  // connection does anything; it costs one search of /proc (a few milliseconds), never the grace.
  void signal_group() const;
  // Fails every request still waiting for an answer with `message`, code -32000.
  void fail_pending(std::string_view message) const;
  // Blocks until the process tree got its final SIGKILL (signal_group leaves that to a thread of its
  // own, after SIGTERM and at most the kill grace), or until `deadline`. True when it did, or when
  // signal_group never ran. For exit paths that must not leave before the tree is gone.
  bool wait_terminated(std::chrono::steady_clock::time_point deadline) const;
  // Why the connection ended the process itself, if it did.
  std::optional<EndReason> end_reason() const;
  // The child's process id (= its group id); 0 for an empty handle.
  int pid() const;
  // The owner value, a 36-character UUID.
  std::string owner() const;

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  std::shared_ptr<Shared> shared_;
};

class Connection {
 public:
  // Starts the child and its reader task on `executor`. The receiver gets every Incoming in output
  // order and ends after Exited.
  static std::expected<std::pair<std::shared_ptr<Connection>, IncomingReceiver>, os::ProcessError> spawn(
      boost::asio::any_io_executor executor, SpawnSpec setup);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Runs signal_group.
  ~Connection();

  // Sends a request and waits for its answer (the request time-out covers the write and the wait:
  // past it the child is killed and the error is "{method} did not answer within {s}s.", -32001).
  boost::asio::awaitable<Outcome> request(std::string method, boost::json::value params);

  // Bounded writes (past the write time-out the child is killed: "The process stopped reading.").
  boost::asio::awaitable<std::expected<void, AgentError>> notify(std::string method, boost::json::value params);
  boost::asio::awaitable<std::expected<void, AgentError>> respond(boost::json::value id, boost::json::value result);
  boost::asio::awaitable<std::expected<void, AgentError>> respond_error(boost::json::value id, std::int64_t code,
                                                                         std::string message);
  // A request under an id drawn with next_id(); nothing waits for it: its answer arrives as
  // Incoming::Response.
  boost::asio::awaitable<std::expected<void, AgentError>> send_request_as(std::uint64_t id, std::string method,
                                                                           boost::json::value params);

  // One message as one line: `write` waits as long as the pipe does, `write_bounded` at most the
  // write time-out.
  boost::asio::awaitable<std::expected<void, AgentError>> write(const boost::json::value& message);
  boost::asio::awaitable<std::expected<void, AgentError>> write_bounded(const boost::json::value& message);

  // Fails waiting requests with "The process was stopped.", ends the process tree (signal_group),
  // waits for its SIGKILL (at most the kill grace), reaps the child and closes its input; returns
  // when the child is gone.
  boost::asio::awaitable<void> kill();

  KillHandle kill_handle() const;

  // The strand the reader task runs on; spawn the task that receives the messages on it.
  boost::asio::any_io_executor executor() const;

  // The agent's start is over: its error output is no longer collected.
  void end_start();

  // Draws the next request id from the connection's counter.
  std::uint64_t next_id();

  int pid() const;
  // The owner value in the child's environment.
  std::string owner() const;
  // Why the connection ended the process itself, if it did (also carried by Incoming::Exited).
  std::optional<EndReason> end_reason() const;
  // Whether its owner ended the process (kill, a kill handle, dropping the connection) before its
  // output ended by itself.
  bool stopped_by_owner() const;

 private:
  explicit Connection(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace agent::jsonrpc
