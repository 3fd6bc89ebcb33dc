#pragma once

// The pump task of a Claude session: reads what the connection delivers, translates every object
// the program writes and passes the results on (events and requests to the session output,
// answers to the waiting control requests, control responses back to the program). It holds the
// connection only weakly, so that dropping the session still ends the process; it ends after the
// process's end, which it reports as `Exited`.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "agent/adapter/output.hpp"
#include "agent/jsonrpc/connection.hpp"

namespace agent::claude {

class ClaudeState;
class ControlWaiters;

// Starts the pump on `executor` (the connection's own, Connection::executor) and returns at once.
void spawn_pump(boost::asio::any_io_executor executor, std::weak_ptr<jsonrpc::Connection> connection,
                std::shared_ptr<ClaudeState> state, std::shared_ptr<ControlWaiters> controls,
                jsonrpc::IncomingReceiver incoming, adapter::OutputSender output);

}  // namespace agent::claude
