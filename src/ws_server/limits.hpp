// The limits of the control server, in one place so the code, the tests and the README agree.
// Each bounds what one client (or many) can make the process hold.
#pragma once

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

// Concurrent TCP connections (HTTP and WebSocket); the next one is refused with 503.
inline constexpr std::size_t max_connections = 1000;

struct ServerLimits {
    std::size_t outgoing_queue_bytes = ws::outgoing_queue_bytes;
    std::size_t max_connections = ws::max_connections;
};

}  // namespace kavro::ws
