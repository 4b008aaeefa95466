// The lowest layer under a WebSocket session: the TCP socket, read by Beast as usual. Its
// writes are ours: messages are framed and written by the session's OutgoingQueue (from any
// thread), and once the handshake is done the few frames Beast writes itself (pong and close)
// are put into that queue too, so everything reaches the socket whole and in order through one
// writer. Closing and teardown go through the queue's lock as well.
//
// One more thing: when the client closes with a reason, Beast answers with a close frame that
// carries only the code; this layer puts the client's reason back into that answer, so the
// close is echoed whole. The answer is told apart by when it comes, not by its bytes: Beast
// reports the client's close to the control callback and then, as its closing handshake does,
// writes its answer before anything else (its pongs are written before it reads on, and our
// messages never pass through it); when the server had started the close, Beast writes nothing
// more and the echo stays unused.
//
// Everything here runs on the connection's executor, except the queue's own writes. Errors
// come back to Beast as error codes (a closed queue is a broken pipe); nothing throws.
#pragma once

#include "ws_server/beast.hpp"
#include "ws_server/outgoing_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kavro::ws {

// What the lowest layer needs from its session.
class WireOwner {
  public:
    // The outgoing queue reported Wait from this thread: flush it once the socket is writable.
    virtual void wait_writable() = 0;
    // Beast's closing handshake is done: send what is queued, then tear the connection down.
    virtual void teardown(beast::role_type role, std::function<void(error_code)> done) = 0;

  protected:
    ~WireOwner() = default;
};

class WireSocket {
  public:
    using executor_type = tcp::socket::executor_type;

    explicit WireSocket(tcp::socket&& socket) : socket_(std::move(socket)) {}

    void attach(OutgoingQueue& queue, WireOwner& owner) {
        queue_ = &queue;
        owner_ = &owner;
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& socket() noexcept { return socket_; }
    OutgoingQueue& queue() noexcept { return *queue_; }
    WireOwner& owner() noexcept { return *owner_; }

    // From the control callback of a received close: the close frame to send instead of the
    // code-only one Beast writes next.
    void set_close_echo(const websocket::close_reason& reason);

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        // Before the queue opens, Beast writes the handshake answer itself.
        if (!queue_->is_open())
            return socket_.async_write_some(buffers, std::forward<WriteHandler>(handler));
        const std::size_t size = asio::buffer_size(buffers);
        std::string frame(size, '\0');
        asio::buffer_copy(asio::buffer(frame), buffers);
        const error_code ec = push_frame(std::move(frame));
        // Beast sees its frame as written once it is queued; the queue writes it in turn.
        return asio::async_initiate<WriteHandler, void(error_code, std::size_t)>(
            [this, ec, size](auto&& done) {
                asio::post(socket_.get_executor(), [ec, size, done = std::move(done)]() mutable {
                    std::move(done)(ec, ec ? 0 : size);
                });
            },
            handler);
    }

  private:
    // Queues one frame Beast wrote (or the close echo in its place).
    error_code push_frame(std::string frame);

    tcp::socket socket_;
    OutgoingQueue* queue_ = nullptr;
    WireOwner* owner_ = nullptr;
    std::string echo_;
};

// The queue's way to the socket: non-blocking gather writes, and closing it.
Wire wire_of(tcp::socket& socket);

// Beast closes its lowest layer on a failed or cancelled close; the queue does it under its lock.
void beast_close_socket(WireSocket& stream);

template <class TeardownHandler>
void async_teardown(beast::role_type role, WireSocket& stream, TeardownHandler&& handler) {
    // Beast's handler is move-only; the owner keeps it behind a shared pointer.
    auto pending =
        std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
    stream.owner().teardown(role, [pending](error_code ec) { std::move (*pending)(ec); });
}

}  // namespace kavro::ws
