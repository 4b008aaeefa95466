// The limits of the control server, in one place so the code, the tests and the README agree.
// Each bounds what one client (or many) can make the process hold. Constants only, read by the
// server's threads.
#pragma once

#include <chrono>
#include <cstddef>

namespace kavro::ws {

// Largest incoming WebSocket message; a larger one closes the connection with 1009. Requests
// are a few hundred bytes; 64 KiB leaves room for long paths.
inline constexpr std::size_t max_message_bytes = 64 * 1024;

// Deepest JSON nesting a request may have; deeper is answered as a parse error. Requests need
// two levels.
inline constexpr std::size_t max_json_depth = 64;

// Frames waiting to go out to one client, in bytes. Events at full speed are about 1 KiB a
// second, so a client that reads never comes near it; one that does not is closed with 1008
// "client too slow" when an event would pass the bound. Answers never close a client: past
// half the bound they wait for room, which stops reading that client's requests.
inline constexpr std::size_t outgoing_queue_bytes = 4 * 1024 * 1024;

// Concurrent WebSocket sessions (connections past their handshake); while they are all taken a
// new connection is refused with 503.
inline constexpr std::size_t max_sessions = 1000;

// Connections that have not completed a WebSocket handshake (HTTP ones included), apart from
// the sessions; admitting one more drops the oldest (see pending_pool.hpp). Each must complete
// its handshake (or its HTTP exchanges) within the deadline from its accept, else it is closed.
// A host is safe while fewer than this many connections are accepted between its own accept
// and its handshake: on two busy cores a siege gets about 10,000 accepts a second, and a host's
// handshake took up to 60 ms under it, so 1024 (about 100 ms) leaves a margin.
inline constexpr std::size_t max_pending_connections = 1024;
inline constexpr std::chrono::milliseconds pending_deadline{5000};

struct ServerLimits {
    std::size_t outgoing_queue_bytes = ws::outgoing_queue_bytes;
    std::size_t max_sessions = ws::max_sessions;
    std::size_t max_pending_connections = ws::max_pending_connections;
    std::chrono::milliseconds pending_deadline = ws::pending_deadline;
};

}  // namespace kavro::ws
