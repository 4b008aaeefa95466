// The networking names of the socket side of the control server, spelled one way in all of
// it: the Asio, Beast, HTTP and WebSocket namespaces, the TCP protocol, the error code, the
// completion token that hands a coroutine its error as a value, and the request and stream
// types the connection code passes around.
//
// Only declarations: Beast's protocol code (its HTTP parser and WebSocket stream) is compiled
// where the connection code includes it, not in every unit that includes this. Nothing here
// throws or runs.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <boost/system/error_code.hpp>

namespace kavro::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Awaited operations give their error as the first value of a tuple instead of throwing it.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using HttpRequest = http::request<http::string_body>;

// The lowest layer of a WebSocket connection (see wire_socket.hpp) and the stream over it.
class WireSocket;
using WsStream = websocket::stream<WireSocket>;

}  // namespace kavro::ws
