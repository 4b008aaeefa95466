/*
 * Carries one connection through its life by turning the queue's push results into actions: Wait
 * arms a writability wait that flushes and re-arms until flush() stops reporting Wait, Full parks
 * the answer coroutine on a timer, and Overflow starts a close. Calls from other threads are
 * posted to the connection's executor, where closing_ and waiting_for_room_ are used without a
 * lock. Pending handlers hold a shared pointer to the session, so a shared_ptr must own it. A
 * close either runs its handshake within grace_ or drops the wire at once.
 */
#include "ws_server/ws_session.hpp"

#include "ws_server/limits.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <utility>

namespace kavro::ws {

namespace {

// A client that is closed (too slow, or the server stops) may never take its close frame; its
// TCP connection is dropped after this long.
constexpr std::chrono::seconds too_slow_close_grace{2};
constexpr std::chrono::milliseconds going_away_close_grace{400};

}  // namespace

// The queue's wire refers to the socket inside ws_, so ws_ must stay declared before queue_, to be
// built first and destroyed after it. The control callback keeps a plain `this`, because
// shared_from_this() does not work in a constructor.
WsSession::WsSession(tcp::socket&& socket, std::string id, std::size_t queue_bound)
    : ws_(WireSocket(std::move(socket))),
      executor_(ws_.get_executor()),
      id_(std::move(id)),
      queue_(wire_of(ws_.next_layer().socket()), queue_bound),
      room_(executor_),
      grace_(executor_) {
    ws_.next_layer().attach(queue_, *this);
    ws_.read_message_max(max_message_bytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close)
            return;
        // Set for either side's close, so close_received() is also true when the client only
        // answers ours.
        close_received_ = true;
        // When we started the close, this is the client's answer and Beast writes nothing.
        if (!closing_)
            ws_.next_layer().set_close_echo(ws_.reason());
    });
}

SendOutcome WsSession::send_events(const EventRun& run) {
    switch (queue_.push_events(run)) {
        case PushResult::Queued:
            return SendOutcome::Queued;
        case PushResult::Wait:
            // The events are in the queue already, hence Queued; only the wait has to move to the
            // connection's executor, as this may be another thread.
            asio::post(executor_, [self = shared_from_this()] { self->wait_writable(); });
            return SendOutcome::Queued;
        case PushResult::Overflow:
            asio::post(executor_, [self = shared_from_this()] {
                self->close_with(websocket::close_code::policy_error, "client too slow",
                                 too_slow_close_grace);
            });
            return SendOutcome::TooSlow;
        case PushResult::Full:
        case PushResult::Closed:
            break;
    }
    return SendOutcome::Closed;
}

void WsSession::close_going_away() {
    asio::post(executor_, [self = shared_from_this()] {
        self->queue_.close();
        self->close_with(websocket::close_code::going_away, "going away", going_away_close_grace);
    });
}

void WsSession::open() {
    if (queue_.open() == PushResult::Wait)
        wait_writable();
}

asio::awaitable<bool> WsSession::send_answer(std::string text, std::optional<CommandWake> wake) {
    const Frame frame = std::make_shared<const std::string>(std::move(text));
    for (;;) {
        const PushResult pushed = queue_.push_answer(frame);
        wake.reset();  // the answer is out, queued, or waits for room: the player may go on
        switch (pushed) {
            case PushResult::Queued:
                co_return true;
            case PushResult::Wait:
                wait_writable();
                co_return true;
            case PushResult::Full: {
                waiting_for_room_ = true;
                // This timer never expires by itself: wake_answer() cancels it, and the loop then
                // pushes the same frame again, which may find the queue full once more.
                room_.expires_at(asio::steady_timer::time_point::max());
                co_await room_.async_wait(use_tuple);
                waiting_for_room_ = false;
                break;
            }
            case PushResult::Overflow:
            case PushResult::Closed:
                co_return false;
        }
    }
}

void WsSession::shut_down() {
    queue_.close_wire();
    wake_answer();
    grace_.cancel();
}

void WsSession::wait_writable() {
    ws_.next_layer().socket().async_wait(tcp::socket::wait_write,
                                         [self = shared_from_this()](error_code ec) {
                                             if (ec)
                                                 return;  // closed
                                             if (self->queue_.flush() == PushResult::Wait)
                                                 self->wait_writable();
                                             self->wake_answer();
                                         });
}

void WsSession::teardown(beast::role_type role, std::function<void(error_code)> done) {
    // A closing server has armed its own grace already.
    if (!closing_) {
        // Doing this during our own close would cancel the pending wait and stretch a going-away
        // grace of 400 ms to 2 s.
        grace_.expires_after(too_slow_close_grace);
        grace_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec)
                self->queue_.close_wire();
        });
    }
    // Beast counts its close frame as written once it is queued, so a teardown begun right here
    // could cut that frame off.
    queue_.when_drained([self = shared_from_this(), role, done = std::move(done)] {
        // Maybe on another thread: the one whose write emptied the queue.
        asio::post(self->executor_, [self, role, done] {
            websocket::async_teardown(role, self->ws_.next_layer().socket(),
                                      asio::bind_executor(self->executor_, done));
        });
    });
}

void WsSession::wake_answer() {
    if (waiting_for_room_)
        room_.cancel();
}

void WsSession::close_with(websocket::close_code code, const char* reason,
                           std::chrono::steady_clock::duration grace) {
    // A second close does not start another handshake: a client already being closed as too slow
    // is dropped at once when the server stops.
    if (closing_ || !ws_.is_open()) {
        shut_down();
        return;
    }
    // Must be set before the close starts, so that the control callback takes the client's close
    // frame as an answer and prepares no echo.
    closing_ = true;
    wake_answer();
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](error_code) {});
    grace_.expires_after(grace);
    grace_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec)
            return;
        self->queue_.close_wire();
    });
}

}  // namespace kavro::ws
