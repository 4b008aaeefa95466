// One WebSocket connection of the control server from the upgrade request to its end: the
// handshake, the registration in the session map, and the message loop (requests one at a
// time, in order, each answer queued before the next frame is read; a request the player
// answers itself waits for that answer).
//
// Runs on the executor of the connection's socket, which must be a single-threaded io_context
// (it is the connection's strand). Nothing here throws past its caller; failures end the
// connection and are logged.
#pragma once

#include "ws_server/beast.hpp"
#include "ws_server/server_context.hpp"

namespace kavro::ws {

// Upgrades `socket` with `request` (already checked by the routes) and serves the connection
// until it ends; `slot` is released when it has.
asio::awaitable<void> run_websocket(tcp::socket socket, HttpRequest request, SessionSlot slot);

}  // namespace kavro::ws
