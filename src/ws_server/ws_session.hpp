// One WebSocket connection of the control server, from the upgrade request to its end: the
// handshake, the registration in the session map, the message loop (requests one at a time, in
// order, each answer queued before the next frame is read) and the outgoing queue that answers
// and broadcast events share.
//
// Runs on the executor of the connection's socket, which must be a single-threaded io_context
// (it is the connection's strand). Nothing here throws past its caller; failures end the
// connection and are logged.
#pragma once

#include "ws_server/server_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kavro::ws {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Upgrades `socket` with `request` (already checked by the routes) and serves the connection
// until it ends; `slot` is released when it has.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket socket, HttpRequest request,
                                           SessionSlot slot);

}  // namespace kavro::ws
