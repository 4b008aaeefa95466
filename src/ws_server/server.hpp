// The control server: HTTP and WebSocket on 127.0.0.1 with an ephemeral port, the information
// page on GET /, the request protocol on GET /ws and the broadcast of player events to every
// connection. run_ws_server is one run of it on a runtime the caller provides (the server
// thread's, see server_thread.hpp), from binding the port to closing every client on a stop.
//
// A connection lives on one worker from accept to end, so a request is read, handled and
// answered on one thread without a hop; only events cross threads, from the broadcast task on
// the first worker to each connection's worker. Nothing here throws; errors come back as
// ServerError values.
#pragma once

#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"
#include "messages/state_board.hpp"
#include "ws_server/limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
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
        if (!requested_at_)
            requested_at_ = std::chrono::steady_clock::now();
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
    // When the first stop was requested: where a shutdown's time budget starts.
    std::optional<std::chrono::steady_clock::time_point> requested_at() const {
        std::lock_guard lock(mutex_);
        return requested_at_;
    }

  private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    std::optional<std::chrono::steady_clock::time_point> requested_at_;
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

// For tests and benchmarks that run the server in-process.
struct ServerHooks {
    // Called with the bound port right after the "Starting WebSocket server on" record.
    std::function<void(std::uint16_t port)> on_listening;
    std::shared_ptr<StopSource> stop;
};

}  // namespace ws

// Must be spawned on a single-threaded executor (the acceptor, the broadcast and the stop run
// there); connections are spread over `workers`, each of which must be single-threaded too (it
// may be the same one). Returns when the server stops (success) or at once with the error when
// the port cannot be bound.
boost::asio::awaitable<std::expected<void, ServerError>> run_ws_server(
    CommandSender commands, EventReceiver events, ws::ServerConfig config, ws::ServerHooks hooks,
    std::vector<boost::asio::any_io_executor> workers);

}  // namespace kavro
