// The server thread: run_server_thread is its whole body. It creates the Asio runtime (one
// single-threaded io_context per processor, each run by a worker thread of its own, the calling
// thread being the first), runs run_ws_server (server.hpp) on it until SIGINT or SIGTERM or a
// stop request, logs the outcome under the main target and returns one of the exit values
// below. Logging must already be configured. Also the process set-up the server needs: its
// configuration from the environment and the descriptor limit. Nothing here throws.
#pragma once

#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"
#include "ws_server/server.hpp"

#include <cstddef>

namespace kavro {

namespace ws {

// The configuration from the environment: KAVRO_TOKEN, and the default limits.
ServerConfig config_from_env();

// Raises the soft limit on open descriptors to the hard one, so that the connection limit and
// not the descriptor limit decides when clients are refused. Best effort; returns the soft
// limit in force afterwards (0 when it cannot be read).
std::size_t raise_descriptor_limit();

}  // namespace ws

// Exit values of run_server_thread.
inline constexpr int server_thread_stopped = 0;         // ran, then stopped on a signal
inline constexpr int server_thread_server_error = 1;    // "WebSocket server error: ..." logged
inline constexpr int server_thread_runtime_failed = 2;  // the runtime could not be created;
                                                        // nothing logged (treat as a panic)

// With the configuration from the environment.
int run_server_thread(CommandSender commands, EventReceiver events);
int run_server_thread(CommandSender commands, EventReceiver events, ws::ServerConfig config,
                      ws::ServerHooks hooks);

}  // namespace kavro
