/*
 * Passes commands from any number of senders to one receiver through a heap-allocated queue that
 * every handle co-owns. All access to the queue's contents happens under its mutex, while wakes
 * are signalled after the mutex is released. Only senders are counted, so wakes and notifiers keep
 * the queue's memory alive without keeping the channel open. Each side learns that the other has
 * gone from the queue itself: senders read receiver_alive, and the receiver reads the sender count
 * once no command is left.
 */
#include "messages/command_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kavro {

namespace detail {
struct CommandQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<PlayerCommand> items;
    // Counts the CommandSender objects that hold this queue. At zero, with no items left, the
    // receiver reports a disconnect.
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool notified = false;  // a CommandNotifier fired since the last receive
};
}  // namespace detail

std::string_view to_text(SendError) {
    return "sending on a closed channel";
}

CommandSender::CommandSender(std::shared_ptr<detail::CommandQueue> queue)
    : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

// A moved-from sender has no queue; its copy is just as empty.
CommandSender::CommandSender(const CommandSender& other) : queue_(other.queue_) {
    if (queue_) {
        std::lock_guard lock(queue_->mutex);
        ++queue_->senders;
    }
}

// Both senders may share one queue. The count then goes from 2 to 1 and back to 2, and cannot
// touch zero because other still holds its own share.
CommandSender& CommandSender::operator=(const CommandSender& other) {
    if (this != &other) {
        release();
        queue_ = other.queue_;
        if (queue_) {
            std::lock_guard lock(queue_->mutex);
            ++queue_->senders;
        }
    }
    return *this;
}

// The count stays as it is: the share moves with the pointer, and the emptied sender's release
// does nothing.
CommandSender::CommandSender(CommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

CommandSender::~CommandSender() {
    release();
}

// Gives up this sender's share once; the reset at the end turns a second call into a no-op.
void CommandSender::release() {
    if (!queue_)
        return;
    {
        std::lock_guard lock(queue_->mutex);
        --queue_->senders;
    }
    // Wakes a waiting receiver so that it sees a count of zero now instead of at its timeout. This
    // must come before the reset, which may destroy the queue.
    queue_->ready.notify_all();
    queue_.reset();
}

std::expected<void, SendError> CommandSender::send(PlayerCommand command) const {
    // The wake fires as it goes out of scope.
    auto sent = send_unwoken(std::move(command));
    if (!sent)
        return std::unexpected(sent.error());
    return {};
}

// A moved-from sender reports Closed just as a vanished receiver does. On success the command is
// already in the queue, so the wake affects only when the receiver looks, not whether the command
// arrives.
std::expected<CommandWake, SendError> CommandSender::send_unwoken(PlayerCommand command) const {
    if (!queue_)
        return std::unexpected(SendError::Closed);
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->receiver_alive)
            return std::unexpected(SendError::Closed);
        queue_->items.push_back(std::move(command));
    }
    return CommandWake(queue_);
}

CommandWake::CommandWake(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}

// No lock is needed here, because the command was pushed under the mutex before this wake existed.
CommandWake::~CommandWake() {
    if (queue_)
        queue_->ready.notify_one();
}

std::expected<std::size_t, SendError> CommandSender::send_overtaking(PlayerCommand command) const {
    if (!queue_)
        return std::unexpected(SendError::Closed);
    std::deque<PlayerCommand> dropped;  // destroyed after the lock is released
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->receiver_alive)
            return std::unexpected(SendError::Closed);
        // Swapping and pushing under one lock means that no other sender's command can slip in
        // ahead of this one. With three commands queued, the queue ends up holding one and the
        // call returns 3.
        dropped.swap(queue_->items);
        queue_->items.push_back(std::move(command));
    }
    queue_->ready.notify_one();
    return dropped.size();
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::CommandQueue> queue)
    : queue_(std::move(queue)) {}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

CommandReceiver::~CommandReceiver() {
    release();
}

void CommandReceiver::release() {
    if (!queue_)
        return;
    // The queue may die with our reference, so the lock must be gone before it; the pending
    // commands are destroyed outside the lock too.
    std::deque<PlayerCommand> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        // Set under the lock that senders take before testing it, so nothing can be queued after
        // the swap below.
        queue_->receiver_alive = false;
        dropped.swap(queue_->items);
    }
    queue_.reset();
}

RecvResult CommandReceiver::recv_timeout(std::chrono::milliseconds timeout) {
    if (!queue_)
        return RecvDisconnected{};
    std::unique_lock lock(queue_->mutex);
    // The condition is tested before the first sleep, so a command already queued is returned
    // without waiting. The result of the wait is ignored because the state is examined again
    // below.
    queue_->ready.wait_for(lock, timeout, [&] {
        return !queue_->items.empty() || queue_->senders == 0 || queue_->notified;
    });
    // Cleared even when a command is returned, so several notifications before one receive count
    // as a single one.
    queue_->notified = false;
    // Commands are checked before the sender count, so those queued by a sender that has since
    // gone are still delivered.
    if (!queue_->items.empty()) {
        PlayerCommand cmd = std::move(queue_->items.front());
        queue_->items.pop_front();
        return cmd;
    }
    if (queue_->senders == 0)
        return RecvDisconnected{};
    return RecvTimeout{};
}

CommandNotifier CommandReceiver::notifier() const {
    return CommandNotifier(queue_);
}

CommandNotifier::CommandNotifier(std::shared_ptr<detail::CommandQueue> queue)
    : queue_(std::move(queue)) {}

void CommandNotifier::notify() const {
    if (!queue_)
        return;
    {
        std::lock_guard lock(queue_->mutex);
        // The flag outlasts the signal: if the receiver is not waiting at this moment, its next
        // receive sees it and does not sleep.
        queue_->notified = true;
    }
    queue_->ready.notify_one();
}

std::pair<CommandSender, CommandReceiver> make_command_channel() {
    auto queue = std::make_shared<detail::CommandQueue>();
    // The receiver copies the pointer before the sender takes it by move; in the reverse order the
    // receiver would get an empty one.
    CommandReceiver receiver(queue);
    CommandSender sender(std::move(queue));
    return {std::move(sender), std::move(receiver)};
}

}  // namespace kavro
