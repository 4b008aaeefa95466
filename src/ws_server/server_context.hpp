// What every connection of one server run shares: the command sender, the session map, the
// configuration, the pool of pending connections and the count of sessions. Made once by
// run_ws_server, read-only afterwards except for the counter, the map and the pool (each
// safe from any thread).
#pragma once

#include "messages/command_channel.hpp"
#include "ws_server/limits.hpp"
#include "ws_server/pending_pool.hpp"
#include "ws_server/request.hpp"
#include "ws_server/session_map.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kavro::ws {

struct ServerContext {
    ServerContext(CommandSender commands, std::optional<std::string> token, ServerLimits limits,
                  bool event_causes = false, std::shared_ptr<const StateBoard> state = nullptr)
        : commands(std::move(commands)),
          token(std::move(token)),
          limits(limits),
          state(std::move(state)),
          requests{event_causes, this->state.get()} {}

    const CommandSender commands;
    const std::shared_ptr<SessionMap> sessions = std::make_shared<SessionMap>();
    const std::optional<std::string> token;  // set: upgrades must carry it
    const ServerLimits limits;
    const std::shared_ptr<const StateBoard> state;
    const RequestOptions requests;  // reads `state`
    const std::shared_ptr<PendingPool> pending =
        std::make_shared<PendingPool>(limits.max_pending_connections);
    std::atomic<std::size_t> sessions_open{0};  // session places taken (see SessionSlot)

    bool sessions_full() const {
        return sessions_open.load(std::memory_order_relaxed) >= limits.max_sessions;
    }
};

// Holds one of the server's session places for as long as it lives.
class SessionSlot {
  public:
    // Empty when every place is taken.
    static std::optional<SessionSlot> take(std::shared_ptr<ServerContext> context) {
        if (context->sessions_open.fetch_add(1, std::memory_order_relaxed) >=
            context->limits.max_sessions) {
            context->sessions_open.fetch_sub(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        return SessionSlot(std::move(context));
    }
    SessionSlot(SessionSlot&& other) noexcept = default;
    SessionSlot& operator=(SessionSlot&&) = delete;
    ~SessionSlot() {
        if (context_)
            context_->sessions_open.fetch_sub(1, std::memory_order_relaxed);
    }
    ServerContext& context() const { return *context_; }

  private:
    explicit SessionSlot(std::shared_ptr<ServerContext> context) : context_(std::move(context)) {}
    std::shared_ptr<ServerContext> context_;
};

}  // namespace kavro::ws
