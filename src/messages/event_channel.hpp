// The event channel: the player thread's events to the broadcast task. Bounded to 100 events;
// the one sender blocks while it is full. The receiving end is awaited from an Asio coroutine
// (or, for plain threads and tests, waited on with a time-out).
//
// The channel closes when the sender is dropped, but only after the receiver has drained every
// event sent before. A send fails once the receiver is gone. A send never wakes the receiver while
// holding a lock the receiver needs: the player's ten reports a second cost one wake-up each on
// either side, nothing more.
//
// The receiver may instead have each event handed to a function on the sending thread
// (deliver_on_sender_thread): the control server writes events to its sockets that way, with no
// wake-up of its own thread per event. The queued mode stays for two reasons: while the server
// delivers inline, it still awaits receive() for the end of the stream (and the events sent
// before its delivery was set), and plain threads and tests take events with receive_for().
//
// Threads: the sender is used by one thread (the player), the receiver by one task at a time.
#pragma once

#include "messages/command_channel.hpp"
#include "messages/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

namespace detail {
struct EventQueue;
}

inline constexpr std::size_t event_channel_capacity = 100;

class EventSender {
  public:
    EventSender(EventSender&&) noexcept = default;
    EventSender& operator=(EventSender&& other) noexcept;
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;
    ~EventSender();

    // Blocks while the channel holds `event_channel_capacity` events.
    std::expected<void, SendError> send(const PlayerEvent& event) const;

  private:
    friend std::pair<EventSender, class EventReceiver> make_event_channel();
    explicit EventSender(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
    void release();
    std::shared_ptr<detail::EventQueue> queue_;
};

class EventReceiver {
  public:
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&& other) noexcept;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    // The next event, or nullopt once the sender is gone and everything has been taken.
    boost::asio::awaitable<std::optional<PlayerEvent>> receive();

    using Deliver = std::function<void(const PlayerEvent&)>;
    // While the returned guard lives, every event is handed to `deliver` on the sending thread,
    // in the order sent, and is not queued. Events queued before are delivered first, on this
    // thread, before this returns. `deliver` must not wait long: the sender waits for it. When
    // the guard is dropped (which waits for a delivery in progress) events queue again.
    class InlineDelivery {
      public:
        InlineDelivery(InlineDelivery&&) noexcept = default;
        InlineDelivery& operator=(InlineDelivery&&) = delete;
        ~InlineDelivery();

      private:
        friend class EventReceiver;
        explicit InlineDelivery(std::shared_ptr<detail::EventQueue> queue)
            : queue_(std::move(queue)) {}
        std::shared_ptr<detail::EventQueue> queue_;
    };
    [[nodiscard]] InlineDelivery deliver_on_sender_thread(Deliver deliver);

    // For plain threads: waits at most `timeout`. nullopt on time-out or closed (see closed()).
    std::optional<PlayerEvent> receive_for(std::chrono::milliseconds timeout);
    bool closed() const;

  private:
    friend std::pair<EventSender, EventReceiver> make_event_channel();
    explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
    void release();
    // True when `out` holds the next event or the stream has ended (`out` empty); false when
    // nothing is queued yet.
    bool take_next(std::optional<PlayerEvent>& out);
    std::shared_ptr<detail::EventQueue> queue_;
    bool ended_ = false;  // the end of the stream has been taken
};

std::pair<EventSender, EventReceiver> make_event_channel();

}  // namespace kavro
