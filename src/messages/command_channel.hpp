// The command channel: many senders (server connections, the console, main), one receiver (the
// player thread).
//
// Unbounded by design: a send never waits, so neither a WebSocket worker nor the console can be
// stalled by a busy player. Its growth is bounded in practice by the rate of human and host
// requests (each request is one small command, and the player wakes for each one and takes it
// in its next loop turn).
//
// Threads: senders are copyable and usable from any thread; the receiver is move-only and used by
// one thread. A send fails only once the receiver is gone; a receive reports Disconnected once
// every sender is gone and the queue is empty.
#pragma once

#include "messages/messages.hpp"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

namespace kavro {

namespace detail {
struct CommandQueue;
}

enum class SendError { Closed };
// "sending on a closed channel"
std::string_view to_text(SendError error);

// Wakes the receiver for a command queued by `CommandSender::send_unwoken` when it is destroyed.
// Move-only; a moved-from wake does nothing.
class CommandWake {
  public:
    CommandWake(CommandWake&&) noexcept = default;
    CommandWake& operator=(CommandWake&&) = delete;
    CommandWake(const CommandWake&) = delete;
    CommandWake& operator=(const CommandWake&) = delete;
    ~CommandWake();

  private:
    friend class CommandSender;
    explicit CommandWake(std::shared_ptr<detail::CommandQueue> queue);
    std::shared_ptr<detail::CommandQueue> queue_;
};

class CommandSender {
  public:
    CommandSender(const CommandSender& other);
    CommandSender& operator=(const CommandSender& other);
    CommandSender(CommandSender&& other) noexcept;
    CommandSender& operator=(CommandSender&& other) noexcept;
    ~CommandSender();

    std::expected<void, SendError> send(PlayerCommand command) const;
    // Queues `command` like `send`, but leaves the receiver asleep until the returned wake
    // fires. A request handler uses it to write its answer first: waking the player at once
    // would have it compete for a core with the answer it is about to send. The receiver also
    // finds the command on its own at its next timeout.
    std::expected<CommandWake, SendError> send_unwoken(PlayerCommand command) const;
    // For the exit at a termination signal: drops every command still queued and queues
    // `command` alone, so the player takes it next whatever the backlog. Returns how many
    // commands were dropped.
    std::expected<std::size_t, SendError> send_overtaking(PlayerCommand command) const;

  private:
    friend std::pair<CommandSender, class CommandReceiver> make_command_channel();
    explicit CommandSender(std::shared_ptr<detail::CommandQueue> queue);
    void release();
    std::shared_ptr<detail::CommandQueue> queue_;
};

// Wakes the receiver without a command: its recv_timeout returns RecvTimeout at once (or takes
// the next command). Work the receiver started elsewhere (a file opening on another thread)
// uses it to say that a result is waiting. Copyable, any thread, never blocks for long; a
// notify after the receiver is gone does nothing.
class CommandNotifier {
  public:
    void notify() const;

  private:
    friend class CommandReceiver;
    explicit CommandNotifier(std::shared_ptr<detail::CommandQueue> queue);
    std::shared_ptr<detail::CommandQueue> queue_;
};

struct RecvTimeout {};
struct RecvDisconnected {};
using RecvResult = std::variant<PlayerCommand, RecvTimeout, RecvDisconnected>;

class CommandReceiver {
  public:
    CommandReceiver(CommandReceiver&& other) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&& other) noexcept;
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;
    ~CommandReceiver();

    // Waits at most `timeout` for the next command, or until a notifier fires.
    RecvResult recv_timeout(std::chrono::milliseconds timeout);
    CommandNotifier notifier() const;

  private:
    friend std::pair<CommandSender, CommandReceiver> make_command_channel();
    explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> queue);
    void release();
    std::shared_ptr<detail::CommandQueue> queue_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel();

}  // namespace kavro
