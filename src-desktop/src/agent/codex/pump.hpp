#pragma once

// The pump task of a Codex session: it reads what the app server sends, in arrival order, and
// reports it as the session's output.
//
//   notification            translate_notification, each event in order
//   "serverRequest/resolved" RequestClosed for the pending request with that JSON-RPC id
//   server request          accept_request → Request; unsupported → error -32601 and a notice
//   end of the process      Exited, then the pump ends
//
// The pump ends when the connection's messages end, after Exited, or when the runtime stops reading
// the output. It keeps only a weak reference to the connection (to refuse requests), so dropping
// the session still ends the process; dropping the pump's output sender ends the output.
//
// The pump is the only sender of its session's output. It handles every message already queued
// (up to a bound) before it sends their outputs, in one send; it sends what it holds before it
// waits for anything, so nothing it has handled is held back while it waits.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "agent/adapter/output.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "base/clock.hpp"

namespace agent::codex {

class PumpState;

// Starts the pump on `executor` (the connection's own, Connection::executor) and returns at once.
// `clock` dates what Codex sends without a time of its own; it must outlive the pump.
void spawn_pump(boost::asio::any_io_executor executor, const std::shared_ptr<jsonrpc::Connection>& connection,
                std::shared_ptr<PumpState> state, jsonrpc::IncomingReceiver incoming, adapter::OutputSender output,
                const base::Clock& clock = base::SystemClock::instance());

}  // namespace agent::codex
