// The Beast WebSocket side of the server. Everything that can be tested without sockets lives
// in the Beast-free units (request, event_frame, outgoing_queue, session_map, broadcast).
#include "ws_server/ws_session.hpp"

#include "log/log.hpp"
#include "text/unicode.hpp"
#include "ws_server/request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>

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

// The TCP layer under a WebSocket session. It passes everything through but one thing: when the
// client closes with a reason, Beast answers with a close frame that carries only the code; this
// layer puts the client's reason back into that answer, so the close is echoed whole.
class CloseEchoStream {
  public:
    using executor_type = tcp::socket::executor_type;

    explicit CloseEchoStream(tcp::socket&& socket) : next_(std::move(socket)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    tcp::socket& next_layer() noexcept { return next_; }
    const tcp::socket& next_layer() const noexcept { return next_; }

    // The close frame to send instead of Beast's code-only echo.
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
        return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        using Signature = void(error_code, std::size_t);
        if (!echo_.empty() && is_code_only_close(buffers)) {
            const std::size_t replaced = asio::buffer_size(buffers);
            return asio::async_initiate<WriteHandler, Signature>(
                [this, replaced](auto&& done) {
                    auto frame = std::make_shared<std::string>(std::move(echo_));
                    echo_.clear();
                    asio::async_write(next_, asio::buffer(*frame),
                                      [frame, replaced, done = std::move(done)](
                                          error_code ec, std::size_t) mutable {
                                          std::move(done)(ec, ec ? 0 : replaced);
                                      });
                },
                handler);
        }
        return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

  private:
    template <class ConstBufferSequence>
    static bool is_code_only_close(const ConstBufferSequence& buffers) {
        if (asio::buffer_size(buffers) != 4)
            return false;
        std::array<unsigned char, 4> head{};
        asio::buffer_copy(asio::buffer(head), buffers);
        return head[0] == 0x88 && head[1] == 2;
    }

    tcp::socket next_;
    std::string echo_;
};

template <class TeardownHandler>
void async_teardown(beast::role_type role, CloseEchoStream& stream, TeardownHandler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

// One WebSocket connection. The map and the broadcast see it as a SessionHandle; everything
// that touches the Beast stream runs on the connection's executor (one thread).
class WsSession final : public SessionHandle, public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(tcp::socket&& socket, std::string id, std::size_t queue_bound)
        : ws_(CloseEchoStream(std::move(socket))),
          executor_(ws_.get_executor()),
          id_(std::move(id)),
          queue_(queue_bound),
          room_(executor_),
          grace_(executor_) {
        ws_.read_message_max(max_message_bytes);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close)
                return;
            close_received_ = true;
            ws_.next_layer().set_close_echo(ws_.reason());
        });
    }

    websocket::stream<CloseEchoStream>& ws() { return ws_; }
    const std::string& id() const override { return id_; }
    bool close_received() const { return close_received_; }

    // Any thread; never waits.
    SendOutcome send_event(Frame frame) override {
        switch (queue_.push_event(std::move(frame))) {
            case PushResult::Queued:
                return SendOutcome::Queued;
            case PushResult::StartWriter:
                start_writer();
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
        if (queue_.open())
            start_writer();
    }

    // Queues an answer, waiting for room while the queue is full. False when the connection is
    // closed or closing.
    asio::awaitable<bool> send_answer(std::string text) {
        const Frame frame = std::make_shared<const std::string>(std::move(text));
        for (;;) {
            switch (queue_.push_answer(frame)) {
                case PushResult::Queued:
                    co_return true;
                case PushResult::StartWriter:
                    // Started from here rather than posted: the answer is handed to the socket
                    // before this coroutine yields to anything else.
                    write_next();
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
        queue_.close();
        wake_answer();
        grace_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

  private:
    void start_writer() {
        // Posted, never run inline: the broadcast task may call this from the session's own
        // thread, in the middle of its pass over the sessions.
        asio::post(executor_, [self = shared_from_this()] { self->write_next(); });
    }

    // The only writer of the stream while it runs (the queue's writing flag guarantees one): each
    // completion writes the next frame until the queue is empty. A plain completion handler
    // rather than a coroutine, as every event starts it anew on every session.
    void write_next() {
        auto frame = queue_.next_to_write();
        if (!frame)
            return;
        ws_.text(true);
        ws_.async_write(asio::buffer(**frame),
                        [self = shared_from_this(), frame = *frame](error_code ec, std::size_t) {
                            if (ec) {
                                self->queue_.close();
                                self->wake_answer();
                                return;
                            }
                            self->queue_.pop_written();
                            self->wake_answer();
                            self->write_next();
                        });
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
            error_code ignored;
            beast::get_lowest_layer(self->ws_).close(ignored);
        });
    }

    websocket::stream<CloseEchoStream> ws_;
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

asio::awaitable<void> handle_text_message(std::string_view text, const CommandSender& commands,
                                          WsSession& session) {
    RequestOutcome outcome = handle_request(text);
    std::string answer = std::move(outcome.answer_on_success);
    if (outcome.command && !commands.send(std::move(*outcome.command))) {
        answer = outcome.answer_on_send_failure();
    }
    if (!co_await session.send_answer(std::move(answer))) {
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
                // CloseEchoStream).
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
                context.commands, session);
        }
        buffer.consume(buffer.size());
        if (buffer.capacity() > kept_read_buffer)
            buffer.shrink_to_fit();
    }
}

}  // namespace

asio::awaitable<void> run_websocket(tcp::socket socket, HttpRequest request, ConnectionSlot slot) {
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
