// The control server: HTTP and WebSocket on 127.0.0.1 with an ephemeral port, the information
// page on GET /, the request protocol on GET /ws and the broadcast of player events to every
// connection.
//
// run_server_thread is the whole body of the server thread: it creates the Asio runtime (one
// single-threaded io_context per processor, each run by a worker thread of its own, the calling
// thread being the first), runs run_ws_server on it until SIGINT or SIGTERM, logs the outcome
// under the main target and returns. Logging must already be configured. Nothing here throws.
//
// A connection lives on one worker from accept to end, so a request is read, handled and
// answered on one thread without a hop; only events cross threads, from the broadcast task on
// the first worker to each connection's worker.
#pragma once

#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"
#include "messages/state_board.hpp"
#include "ws_server/limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kavro {

// An I/O error of the server (binding the port, mostly).
struct ServerError {
    std::error_code code;
    std::string text;  // the error's display text
};

namespace ws {

// Ends a server run from any thread, as a termination signal would.
class StopSource {
  public:
    // The callback runs under the lock, so that once clear() has returned no callback is still
    // touching the server's runtime, which may then be destroyed.
    void request_stop() {
        std::lock_guard lock(mutex_);
        requested_ = true;
        if (auto callback = std::move(callback_)) {
            callback_ = nullptr;
            callback();
        }
    }
    // For the server: `callback` runs once, at once when a stop was already requested.
    void on_stop(std::function<void()> callback) {
        {
            std::lock_guard lock(mutex_);
            if (!requested_) {
                callback_ = std::move(callback);
                return;
            }
        }
        callback();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        callback_ = nullptr;
    }

  private:
    std::mutex mutex_;
    bool requested_ = false;
    std::function<void()> callback_;
};

struct ServerConfig {
    // Set and not empty: every WebSocket upgrade must carry it (see token.hpp).
    std::optional<std::string> token;
    ServerLimits limits;
    // Requests' string ids go with their commands, for the events they cause (--event-causes).
    bool event_causes = false;
    // What the player publishes for STATE; without it STATE answers a player with nothing
    // loaded.
    std::shared_ptr<const StateBoard> state;
};

// The configuration from the environment: KAVRO_TOKEN, and the default limits.
ServerConfig config_from_env();

// Raises the soft limit on open descriptors to the hard one, so that the connection limit and
// not the descriptor limit decides when clients are refused. Best effort; returns the soft
// limit in force afterwards (0 when it cannot be read).
std::size_t raise_descriptor_limit();

// For tests and benchmarks that run the server in-process.
struct ServerHooks {
    // Called with the bound port right after the "Starting WebSocket server on" record.
    std::function<void(std::uint16_t port)> on_listening;
    std::shared_ptr<StopSource> stop;
};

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

// Must be spawned on a single-threaded executor (the acceptor, the broadcast and the stop run
// there); connections are spread over `workers`, each of which must be single-threaded too (it
// may be the same one). Returns when the server stops (success) or at once with the error when
// the port cannot be bound.
boost::asio::awaitable<std::expected<void, ServerError>> run_ws_server(
    CommandSender commands, EventReceiver events, ws::ServerConfig config, ws::ServerHooks hooks,
    std::vector<boost::asio::any_io_executor> workers);

}  // namespace kavro
