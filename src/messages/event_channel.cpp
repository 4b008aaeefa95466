#include "messages/event_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <tuple>

namespace kavro {

namespace asio = boost::asio;

namespace detail {

// The events wait in a deque under a mutex; the receiver is woken through an eventfd, written
// only when the deque goes from empty to not empty and only after the mutex is released. So a
// send costs the player one write(2) at most and the receiving thread, woken by its reactor, never
// finds the lock still held by the sender (a channel that wakes its receiver while holding its
// own lock makes both threads sleep on that lock once more, on every event).
struct EventQueue {
    EventQueue() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~EventQueue() {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Held by a send from start to end, and while a delivery function is set or removed: so an
    // event is either queued before the function is set (and delivered by the setter) or
    // handed to it, never overtaking an earlier one. Taken before `mutex`, never after.
    std::mutex deliver_mutex;
    EventReceiver::Deliver deliver;

    std::mutex mutex;
    std::condition_variable room;    // a sender waits here while the deque is full
    std::deque<PlayerEvent> events;  // at most event_channel_capacity
    int senders_waiting = 0;
    bool sender_gone = false;    // the end of the stream, behind the events still queued
    bool receiver_gone = false;  // sends fail from now on
    // -1 when no eventfd could be made (out of descriptors): the receiver then looks every
    // `fallback_poll` instead of sleeping until woken.
    const int wake_fd;
    static constexpr std::chrono::milliseconds fallback_poll{10};

    // Receiver side only: the eventfd as the coroutine's executor sees it, made on the first
    // await and dropped when the stream ends or the receiver goes.
    std::optional<asio::posix::stream_descriptor> waiter;

    void signal() const {
        if (wake_fd < 0)
            return;
        const std::uint64_t one = 1;
        // A non-blocking eventfd only refuses a write when its counter is near overflow, and
        // then it is signalled already.
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }
    void clear_signal() const {
        if (wake_fd < 0)
            return;
        std::uint64_t value = 0;
        // EAGAIN: nothing was signalled, which is what clearing wants.
        [[maybe_unused]] const auto taken = ::read(wake_fd, &value, sizeof value);
    }

    enum class Take { Event, Empty, End };
    Take take(std::optional<PlayerEvent>& out) {
        std::unique_lock lock(mutex);
        if (events.empty())
            return sender_gone ? Take::End : Take::Empty;
        out = std::move(events.front());
        events.pop_front();
        const bool wake_sender = senders_waiting > 0;
        lock.unlock();
        if (wake_sender)
            room.notify_one();
        return Take::Event;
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
    {
        std::lock_guard lock(queue->mutex);
        queue->sender_gone = true;
    }
    queue->signal();
}

std::expected<void, SendError> EventSender::send(const PlayerEvent& event) const {
    if (!queue_)
        return std::unexpected(SendError::Closed);
    for (;;) {
        std::unique_lock delivering(queue_->deliver_mutex);
        if (queue_->deliver) {
            queue_->deliver(event);
            return {};
        }
        std::unique_lock lock(queue_->mutex);
        if (queue_->receiver_gone)
            return std::unexpected(SendError::Closed);
        if (queue_->events.size() >= event_channel_capacity) {
            // Waits without the delivery lock, so the receiver can set a delivery function
            // meanwhile; the event then goes that way.
            delivering.unlock();
            ++queue_->senders_waiting;
            queue_->room.wait(lock, [this] {
                return queue_->receiver_gone || queue_->events.size() < event_channel_capacity;
            });
            --queue_->senders_waiting;
            continue;
        }
        queue_->events.push_back(event);
        const bool was_empty = queue_->events.size() == 1;
        lock.unlock();
        delivering.unlock();
        // A receiver only sleeps on an empty queue, so waking it on the first event is enough.
        if (was_empty)
            queue_->signal();
        return {};
    }
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
        ended_ = other.ended_;
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    release();
}

void EventReceiver::release() {
    if (!queue_)
        return;
    queue_->waiter.reset();
    {
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_gone = true;
        queue_->events.clear();
    }
    queue_->room.notify_all();
    queue_.reset();
}

bool EventReceiver::take_next(std::optional<PlayerEvent>& out) {
    switch (queue_->take(out)) {
        case detail::EventQueue::Take::Event:
            return true;
        case detail::EventQueue::Take::End:
            ended_ = true;
            queue_->waiter.reset();
            return true;
        case detail::EventQueue::Take::Empty:
            break;
    }
    return false;
}

asio::awaitable<std::optional<PlayerEvent>> EventReceiver::receive() {
    if (!queue_ || ended_)
        co_return std::nullopt;
    for (;;) {
        std::optional<PlayerEvent> out;
        if (take_next(out))
            co_return out;
        const auto executor = co_await asio::this_coro::executor;
        const int fd = queue_->waiter ? -1 : ::dup(queue_->wake_fd);
        if (fd >= 0)
            queue_->waiter.emplace(executor, fd);
        boost::system::error_code ec;
        if (queue_->waiter) {
            std::tie(ec) = co_await queue_->waiter->async_wait(
                asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
        } else {
            asio::steady_timer poll_again(executor, detail::EventQueue::fallback_poll);
            std::tie(ec) = co_await poll_again.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Cancelled: this wait ends without an event; the stream itself is not over.
        if (ec)
            co_return std::nullopt;
        queue_->clear_signal();
    }
}

std::optional<PlayerEvent> EventReceiver::receive_for(std::chrono::milliseconds timeout) {
    if (!queue_ || ended_)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<PlayerEvent> out;
        if (take_next(out))
            return out;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd{queue_->wake_fd, POLLIN, 0};
        const auto wait =
            queue_->wake_fd < 0 ? std::min(left, detail::EventQueue::fallback_poll) : left;
        if (::poll(&fd, queue_->wake_fd < 0 ? 0 : 1, static_cast<int>(wait.count())) > 0)
            queue_->clear_signal();
    }
}

bool EventReceiver::closed() const {
    return !queue_ || ended_;
}

EventReceiver::InlineDelivery EventReceiver::deliver_on_sender_thread(Deliver deliver) {
    if (!queue_)
        return InlineDelivery(nullptr);
    std::lock_guard delivering(queue_->deliver_mutex);
    std::optional<PlayerEvent> queued;
    while (queue_->take(queued) == detail::EventQueue::Take::Event)
        deliver(*queued);
    queue_->deliver = std::move(deliver);
    return InlineDelivery(queue_);
}

EventReceiver::InlineDelivery::~InlineDelivery() {
    if (!queue_)
        return;
    std::lock_guard delivering(queue_->deliver_mutex);
    queue_->deliver = nullptr;
}

std::pair<EventSender, EventReceiver> make_event_channel() {
    auto queue = std::make_shared<detail::EventQueue>();
    EventReceiver receiver(queue);
    EventSender sender(std::move(queue));
    return {std::move(sender), std::move(receiver)};
}

}  // namespace kavro
