#include "messages/event_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>

namespace kavro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// The events travel through an Asio channel so that the receiving coroutine can await them; the
// end of the stream is a message of its own (error eof) queued behind the last event, because
// closing an Asio channel would throw away what is still buffered. The condition variable lets
// the plain sender thread wait for room without polling.
struct EventQueue {
    using Channel = asio::experimental::basic_concurrent_channel<
        asio::system_executor, asio::experimental::channel_traits<>, void(error_code, PlayerEvent)>;

    Channel channel{asio::system_executor{}, event_channel_capacity};
    std::mutex mutex;
    std::condition_variable changed;  // room made, event sent, or an end closed
    bool receiver_gone = false;
    bool ended = false;  // the receiver has seen the end marker

    void notify() {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }

    // Takes one message if there is one. Returns false when nothing was buffered.
    bool try_take(std::optional<PlayerEvent>& out, bool& end) {
        bool got = channel.try_receive([&](error_code ec, PlayerEvent ev) {
            if (ec) {
                end = true;
            } else {
                out = std::move(ev);
            }
        });
        if (got)
            notify();
        return got;
    }
};

}  // namespace detail

EventSender& EventSender::operator=(EventSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventSender::~EventSender() {
    release();
}

void EventSender::release() {
    if (!queue_)
        return;
    auto queue = std::move(queue_);
    // Queue the end marker behind the last event. A receiver that stopped draining must not hold
    // the player's exit forever: after the bound the channel is closed and what is left dropped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock lock(queue->mutex);
    while (!queue->receiver_gone) {
        if (queue->channel.try_send(asio::error::eof, PlayerEvent{})) {
            lock.unlock();
            queue->changed.notify_all();
            return;
        }
        if (queue->changed.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    queue->channel.close();
}

std::expected<void, SendError> EventSender::send(const PlayerEvent& event) const {
    if (!queue_)
        return std::unexpected(SendError::Closed);
    std::unique_lock lock(queue_->mutex);
    for (;;) {
        if (queue_->receiver_gone || !queue_->channel.is_open()) {
            return std::unexpected(SendError::Closed);
        }
        if (queue_->channel.try_send(error_code{}, event)) {
            lock.unlock();
            queue_->changed.notify_all();
            return {};
        }
        // Full. The receiver notifies after every take; the time-out only guards against a
        // wake-up lost between try_send and wait.
        queue_->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    release();
}

void EventReceiver::release() {
    if (!queue_)
        return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_gone = true;
        queue_->channel.close();
    }
    queue_->changed.notify_all();
    queue_.reset();
}

asio::awaitable<std::optional<PlayerEvent>> EventReceiver::receive() {
    if (!queue_ || queue_->ended)
        co_return std::nullopt;
    auto [ec, event] = co_await queue_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    queue_->notify();
    if (ec) {
        queue_->ended = true;
        co_return std::nullopt;
    }
    co_return std::move(event);
}

std::optional<PlayerEvent> EventReceiver::receive_for(std::chrono::milliseconds timeout) {
    if (!queue_ || queue_->ended)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<PlayerEvent> out;
        bool end = false;
        if (queue_->try_take(out, end)) {
            if (end) {
                queue_->ended = true;
                return std::nullopt;
            }
            return out;
        }
        if (!queue_->channel.is_open()) {
            queue_->ended = true;
            return std::nullopt;
        }
        std::unique_lock lock(queue_->mutex);
        if (queue_->changed.wait_until(
                lock, std::min(deadline,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            if (queue_->try_take(out, end)) {
                if (end) {
                    queue_->ended = true;
                    return std::nullopt;
                }
                return out;
            }
            return std::nullopt;
        }
    }
}

bool EventReceiver::closed() const {
    return !queue_ || queue_->ended;
}

std::pair<EventSender, EventReceiver> make_event_channel() {
    auto queue = std::make_shared<detail::EventQueue>();
    EventReceiver receiver(queue);
    EventSender sender(std::move(queue));
    return {std::move(sender), std::move(receiver)};
}

}  // namespace kavro
