// The HTTP side of one accepted connection: GET / answers the information page, GET /ws checks
// the request (browser origin, host name, the token when one is set) and hands the connection
// to the WebSocket session; everything else gets 404 or 405. Requests on one connection are
// served one after the other until it upgrades or ends; until the upgrade it is a pending
// connection, closed at its deadline or when the pool drops it.
//
// Runs on the executor of `socket` (one of the server's worker threads, kavro-server and
// kavro-ws); never throws past its caller.
#pragma once

#include "ws_server/beast.hpp"
#include "ws_server/server_context.hpp"

#include <memory>

namespace kavro::ws {

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerContext> context,
                                       std::shared_ptr<PendingConnection> pending);

}  // namespace kavro::ws
