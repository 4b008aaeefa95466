// The accept loop of the control server. Every accepted socket gets TCP_NODELAY (answers and
// events are small frames that must not wait for the client's delayed acknowledgement), a
// place in the pool of pending connections (which may drop the oldest one) and one of the
// worker executors, round robin. While every session place is taken, a new connection gets an
// HTTP 503 at once and is closed, and the connections already open are untouched.
//
// Runs on the acceptor's executor until the acceptor is closed. `workers` must be
// single-threaded executors: each is the strand of every connection given to it.
#pragma once

#include "ws_server/beast.hpp"
#include "ws_server/server_context.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <vector>

namespace kavro::ws {

asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                         std::shared_ptr<ServerContext> context,
                                         std::vector<asio::any_io_executor> workers);

}  // namespace kavro::ws
