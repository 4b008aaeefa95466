// What every connection of one server run shares: the command sender, the session map, the
// configuration and the count of open connections. Made once by run_ws_server, read-only
// afterwards except for the counter and the map (which has its own lock).
#pragma once

#include "messages/command_channel.hpp"
#include "ws_server/limits.hpp"
#include "ws_server/session_map.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kavro::ws {

struct ServerContext {
    ServerContext(CommandSender commands, std::optional<std::string> token, ServerLimits limits)
        : commands(std::move(commands)), token(std::move(token)), limits(limits) {}

    const CommandSender commands;
    const std::shared_ptr<SessionMap> sessions = std::make_shared<SessionMap>();
    const std::optional<std::string> token;  // set: upgrades must carry it
    const ServerLimits limits;
    std::atomic<std::size_t> connections{0};  // TCP connections being served
};

// Holds one of the server's connection places for as long as it lives.
class ConnectionSlot {
  public:
    explicit ConnectionSlot(std::shared_ptr<ServerContext> context)
        : context_(std::move(context)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (context_)
            context_->connections.fetch_sub(1, std::memory_order_relaxed);
    }
    ServerContext& context() const { return *context_; }
    const std::shared_ptr<ServerContext>& shared() const { return context_; }

  private:
    std::shared_ptr<ServerContext> context_;
};

}  // namespace kavro::ws
