// The Beast WebSocket side of the server. Everything that can be tested without sockets lives
// in the Beast-free units (request, event_frame, outgoing_queue, session_map, broadcast).
#include "ws_server/ws_session.hpp"

#include "log/log.hpp"
#include "text/unicode.hpp"
#include "ws_server/request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace kavro::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A client that is closed (too slow, or the server stops) may never take its close frame; its
// TCP connection is dropped after this long.
constexpr std::chrono::seconds too_slow_close_grace{2};
constexpr std::chrono::milliseconds going_away_close_grace{400};

// The read buffer keeps at most this much capacity between messages; a larger message's
// buffer is given back once it has been handled.
constexpr std::size_t kept_read_buffer = 16 * 1024;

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
    void set_close_echo(const websocket::close_reason& reason) {
        if (reason.code == websocket::close_code::none || reason.reason.empty())
            return;
        echo_.clear();
        echo_.push_back(static_cast<char>(0x88));  // FIN + close opcode, unmasked (server)
        echo_.push_back(static_cast<char>(2 + reason.reason.size()));  // at most 125
        echo_.push_back(static_cast<char>((reason.code >> 8) & 0xff));
        echo_.push_back(static_cast<char>(reason.code & 0xff));
        echo_.append(reason.reason.data(), reason.reason.size());
    }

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
        if (!echo_.empty())
            frame = std::exchange(echo_, {});
        const PushResult pushed = queue_->push_raw(std::move(frame));
        if (pushed == PushResult::Wait)
            owner_->wait_writable();
        const error_code ec =
            pushed == PushResult::Closed ? error_code(asio::error::broken_pipe) : error_code{};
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
    tcp::socket socket_;
    OutgoingQueue* queue_ = nullptr;
    WireOwner* owner_ = nullptr;
    std::string echo_;
};

// Beast closes its lowest layer on a failed or cancelled close; the queue does it under its lock.
void beast_close_socket(WireSocket& stream) {
    stream.queue().close_wire();
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, WireSocket& stream, TeardownHandler&& handler) {
    // Beast's handler is move-only; the owner keeps it behind a shared pointer.
    auto pending =
        std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
    stream.owner().teardown(role, [pending](error_code ec) { std::move (*pending)(ec); });
}

// One WebSocket connection. The map and the broadcast see it as a SessionHandle; everything
// that touches the Beast stream runs on the connection's executor (one thread). Its messages
// are written by its OutgoingQueue from whichever thread pushes them.
class WsSession final : public SessionHandle,
                        public WireOwner,
                        public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(tcp::socket&& socket, std::string id, std::size_t queue_bound)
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
            close_received_ = true;
            // When we started the close, this is the client's answer and Beast writes nothing.
            if (!closing_)
                ws_.next_layer().set_close_echo(ws_.reason());
        });
    }

    websocket::stream<WireSocket>& ws() { return ws_; }
    const std::string& id() const override { return id_; }
    bool close_received() const { return close_received_; }

    // Any thread; never waits. Usually the frame is on the socket when this returns.
    SendOutcome send_events(const EventRun& run) override {
        switch (queue_.push_events(run)) {
            case PushResult::Queued:
                return SendOutcome::Queued;
            case PushResult::Wait:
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

    // Any thread: the server is stopping.
    void close_going_away() override {
        asio::post(executor_, [self = shared_from_this()] {
            self->queue_.close();
            self->close_with(websocket::close_code::going_away, "going away",
                             going_away_close_grace);
        });
    }

    // After the handshake: frames queued meanwhile may go out.
    void open() {
        if (queue_.open() == PushResult::Wait)
            wait_writable();
    }

    // Queues an answer, waiting for room while the queue is full. False when the connection is
    // closed or closing.
    // `wake` fires once the answer is queued or before waiting for room.
    asio::awaitable<bool> send_answer(std::string text, std::optional<CommandWake> wake) {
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

    // The connection is over; drop what is queued and the TCP connection.
    void shut_down() {
        queue_.close_wire();
        wake_answer();
        grace_.cancel();
    }

    // The session's thread.
    void wait_writable() override {
        ws_.next_layer().socket().async_wait(tcp::socket::wait_write,
                                             [self = shared_from_this()](error_code ec) {
                                                 if (ec)
                                                     return;  // closed
                                                 if (self->queue_.flush() == PushResult::Wait)
                                                     self->wait_writable();
                                                 self->wake_answer();
                                             });
    }

    // The session's thread. A client that does not take what is queued is dropped after the
    // grace a closed client gets.
    void teardown(beast::role_type role, std::function<void(error_code)> done) override {
        // A closing server has armed its own grace already.
        if (!closing_) {
            grace_.expires_after(too_slow_close_grace);
            grace_.async_wait([self = shared_from_this()](error_code ec) {
                if (!ec)
                    self->queue_.close_wire();
            });
        }
        queue_.when_drained([self = shared_from_this(), role, done = std::move(done)] {
            // Maybe on another thread: the one whose write emptied the queue.
            asio::post(self->executor_, [self, role, done] {
                websocket::async_teardown(role, self->ws_.next_layer().socket(),
                                          asio::bind_executor(self->executor_, done));
            });
        });
    }

  private:
    static Wire wire_of(tcp::socket& socket) {
        return Wire{[&socket](std::span<const iovec> iov) -> std::expected<std::size_t, int> {
                        msghdr message{};
                        message.msg_iov = const_cast<iovec*>(iov.data());
                        message.msg_iovlen = iov.size();
                        const ssize_t n = ::sendmsg(socket.native_handle(), &message,
                                                    MSG_DONTWAIT | MSG_NOSIGNAL);
                        if (n < 0)
                            return std::unexpected(errno);
                        return static_cast<std::size_t>(n);
                    },
                    [&socket] {
                        error_code ignored;
                        socket.close(ignored);
                    }};
    }

    void wake_answer() {
        if (waiting_for_room_)
            room_.cancel();
    }

    // A close frame attempt, then the TCP connection is dropped if the client has not finished
    // the close handshake within `grace`.
    void close_with(websocket::close_code code, const char* reason,
                    std::chrono::steady_clock::duration grace) {
        if (closing_ || !ws_.is_open()) {
            shut_down();
            return;
        }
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

    websocket::stream<WireSocket> ws_;
    const tcp::socket::executor_type executor_;
    const std::string id_;
    OutgoingQueue queue_;
    asio::steady_timer room_;   // answers wait here while the queue is full
    asio::steady_timer grace_;  // drops a client that does not take its close frame
    bool waiting_for_room_ = false;
    bool closing_ = false;
    bool close_received_ = false;
};

std::string describe_close(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none)
        return "no close reason given";
    if (reason.reason.empty())
        return fmt::format("code {}", reason.code);
    return fmt::format("code {}, description \"{}\"", reason.code,
                       lossy_utf8(std::string_view(reason.reason.data(), reason.reason.size())));
}

// The answer of a request the player answers itself, handed from the player thread to the
// session's. The first deliver() counts; a session that is gone by then (its frame destroyed as
// the server stops) has called abandon() first, and nothing is posted to it.
class PlayerAnswerWait : public std::enable_shared_from_this<PlayerAnswerWait> {
  public:
    explicit PlayerAnswerWait(tcp::socket::executor_type executor) : timer_(executor) {
        timer_.expires_at(asio::steady_timer::time_point::max());
    }

    // The player thread.
    void deliver(PlayerAnswer answer) {
        std::lock_guard lock(mutex_);
        if (abandoned_ || answer_)
            return;
        answer_ = std::move(answer);
        asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    }

    // The session's thread.
    asio::awaitable<PlayerAnswer> wait() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (answer_)
                    co_return std::move(*answer_);
            }
            co_await timer_.async_wait(use_tuple);
        }
    }
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }

  private:
    asio::steady_timer timer_;
    std::mutex mutex_;
    std::optional<PlayerAnswer> answer_;
    bool abandoned_ = false;
};

// Sends the command and waits for the player's answer to it.
asio::awaitable<std::string> ask_player(RequestOutcome& outcome, const CommandSender& commands,
                                        WsSession& session) {
    auto waiter = std::make_shared<PlayerAnswerWait>(session.ws().get_executor());
    struct Abandon {
        std::shared_ptr<PlayerAnswerWait> waiter;
        ~Abandon() { waiter->abandon(); }
    } abandon{waiter};
    // A command that the player never answers (it ended first, or the command was dropped at
    // exit) is answered as one that could not be sent, when its last copy goes.
    struct Unanswered {
        std::shared_ptr<PlayerAnswerWait> waiter;
        std::string message;
        ~Unanswered() { waiter->deliver(PlayerAnswer{std::unexpected(std::move(message)), {}}); }
    };
    auto fallback = std::make_shared<Unanswered>(waiter, std::string(outcome.send_failure_message));
    *reply_of(*outcome.command) = Reply{std::make_shared<const std::function<void(PlayerAnswer)>>(
        [waiter, fallback = std::move(fallback)](PlayerAnswer answer) {
            waiter->deliver(std::move(answer));
        })};
    if (!commands.send(std::move(*outcome.command)))
        co_return outcome.answer_on_send_failure();
    const PlayerAnswer answer = co_await waiter->wait();
    co_return outcome.answer_from_player(answer);
}

asio::awaitable<void> handle_text_message(std::string_view text, const CommandSender& commands,
                                          const RequestOptions& options, WsSession& session) {
    RequestOutcome outcome = handle_request(text, options);
    std::string answer = std::move(outcome.answer_on_success);
    std::optional<CommandWake> wake;
    if (outcome.command && outcome.player_answers) {
        answer = co_await ask_player(outcome, commands, session);
    } else if (outcome.command) {
        if (auto sent = commands.send_unwoken(std::move(*outcome.command)))
            wake.emplace(std::move(*sent));
        else
            answer = outcome.answer_on_send_failure();
    }
    // The player is woken once the answer is on the wire (or waits for room).
    if (!co_await session.send_answer(std::move(answer), std::move(wake))) {
        log::ws_server().error("Error sending WebSocket response: Closed");
    }
}

// The message loop of one connection: requests one at a time, in order; each answer is queued
// before the next frame is read. Pings are answered by Beast while it reads.
asio::awaitable<void> handle_websocket(WsSession& session, ServerContext& context) {
    auto& ws = session.ws();
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            if (session.close_received()) {
                // Beast has already sent the close frame back (with the reason, see
                // WireSocket).
                log::ws_server().info("WebSocket connection closed: {}",
                                      describe_close(ws.reason()));
                context.sessions->remove(session.id());
            } else if (ec == websocket::error::message_too_big) {
                log::ws_server().warn(
                    "Closing WebSocket connection (id: {}): message larger than {} bytes",
                    session.id(), max_message_bytes);
            }
            co_return;
        }
        if (ws.got_text()) {
            const auto data = buffer.cdata();
            co_await handle_text_message(
                std::string_view(static_cast<const char*>(data.data()), data.size()),
                context.commands, context.requests, session);
        }
        buffer.consume(buffer.size());
        if (buffer.capacity() > kept_read_buffer)
            buffer.shrink_to_fit();
    }
}

}  // namespace

asio::awaitable<void> run_websocket(tcp::socket socket, HttpRequest request, SessionSlot slot) {
    ServerContext& context = slot.context();
    auto session = std::make_shared<WsSession>(std::move(socket), new_session_id(),
                                               context.limits.outgoing_queue_bytes);
    // Registered before the handshake answer goes out, so the client gets every event from the
    // moment it is connected; frames queue until open().
    context.sessions->insert(session);
    auto [ec] = co_await session->ws().async_accept(request, use_tuple);
    if (ec) {
        context.sessions->remove(session->id());
        session->shut_down();
        co_return;
    }
    session->open();
    log::ws_server().info("WebSocket connection established (id: {})", session->id());
    co_await handle_websocket(*session, context);
    log::ws_server().info("WebSocket connection closed (id: {})", session->id());
    context.sessions->remove(session->id());
    session->shut_down();
}

}  // namespace kavro::ws
