// The one translation unit that compiles Beast: HTTP routing, the WebSocket sessions and the
// server's run. Everything that can be tested without sockets lives in the Beast-free units
// (request, event_frame, origin, outgoing_queue, session_map, broadcast).
#include "log/log.hpp"
#include "ws_server/broadcast.hpp"
#include "ws_server/info_page.hpp"
#include "ws_server/origin.hpp"
#include "ws_server/request.hpp"
#include "ws_server/session_map.hpp"
#include "ws_server/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <csignal>

namespace kavro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace ws {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An idle HTTP connection (no request, no upgrade) is closed after this long.
constexpr std::chrono::seconds http_idle_timeout{60};
// A client that overflowed its queue is not reading, so its close frame may never get out; its
// TCP connection is dropped after this grace period.
constexpr std::chrono::seconds too_slow_close_grace{2};

// Completion for detached tasks: an escaping exception is a fault of ours, logged instead of
// being rethrown out of io_context::run on some worker.
void log_task_failure(std::exception_ptr failure) {
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& ex) {
        log::ws_server().error("Internal error in a server task: {}", ex.what());
    } catch (...) {
        log::ws_server().error("Internal error in a server task");
    }
}

// The TCP layer under a WebSocket session. It passes everything through but one thing: when the
// client closes with a reason, Beast answers with a close frame that carries only the code; this
// layer puts the client's reason back into that answer, so the close is echoed whole.
class CloseEchoStream {
  public:
    using executor_type = beast::tcp_stream::executor_type;

    explicit CloseEchoStream(beast::tcp_stream&& stream) : next_(std::move(stream)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return next_; }
    const beast::tcp_stream& next_layer() const noexcept { return next_; }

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

    beast::tcp_stream next_;
    std::string echo_;
};

template <class TeardownHandler>
void async_teardown(beast::role_type role, CloseEchoStream& stream, TeardownHandler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

// One WebSocket connection. The map and the broadcast see it as a SessionHandle; everything
// that touches the Beast stream runs on the connection's strand (the executor of its socket).
class WsSession final : public SessionHandle, public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(beast::tcp_stream&& stream, std::string id)
        : ws_(CloseEchoStream(std::move(stream))),
          executor_(ws_.get_executor()),
          id_(std::move(id)),
          room_(executor_),
          grace_(executor_) {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close)
                return;
            close_received_ = true;
            ws_.next_layer().set_close_echo(ws_.reason());
        });
    }

    websocket::stream<CloseEchoStream>& ws() { return ws_; }
    const beast::tcp_stream::executor_type& executor() const { return executor_; }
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
                asio::post(executor_, [self = shared_from_this()] { self->close_too_slow(); });
                return SendOutcome::TooSlow;
            case PushResult::Full:
            case PushResult::Closed:
                break;
        }
        return SendOutcome::Closed;
    }

    // On the strand, after the handshake: frames queued meanwhile may go out.
    void open() {
        if (queue_.open())
            start_writer();
    }

    // On the strand. Queues an answer, waiting for room while the queue is full. False when the
    // connection is closed or closing.
    asio::awaitable<bool> send_answer(std::string text) {
        const Frame frame = std::make_shared<const std::string>(std::move(text));
        for (;;) {
            switch (queue_.push_answer(frame)) {
                case PushResult::Queued:
                    co_return true;
                case PushResult::StartWriter:
                    // Written from here rather than by a spawned writer, so that the answer goes
                    // out on this thread instead of waiting for another worker to wake up.
                    co_await drain();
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

    // On the strand: the connection is over; drop what is queued and the TCP connection.
    void shut_down() {
        queue_.close();
        wake_answer();
        grace_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

  private:
    void start_writer() {
        asio::co_spawn(
            executor_,
            [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->drain(); },
            log_task_failure);
    }

    // The only writer of the stream while it runs (the queue's writing flag guarantees one).
    asio::awaitable<void> drain() {
        while (auto frame = queue_.next_to_write()) {
            ws_.text(true);
            auto [ec, written] = co_await ws_.async_write(asio::buffer(**frame), use_tuple);
            if (ec) {
                queue_.close();
                wake_answer();
                co_return;
            }
            queue_.pop_written();
            wake_answer();
        }
    }

    void wake_answer() {
        if (waiting_for_room_)
            room_.cancel();
    }

    void close_too_slow() {
        if (closing_ || !ws_.is_open())
            return;
        closing_ = true;
        wake_answer();
        ws_.async_close(
            websocket::close_reason(websocket::close_code::policy_error, "client too slow"),
            [self = shared_from_this()](error_code) {});
        grace_.expires_after(too_slow_close_grace);
        grace_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec)
                return;
            error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }

    websocket::stream<CloseEchoStream> ws_;
    // The connection's strand, kept apart so that other threads never touch the stream.
    const beast::tcp_stream::executor_type executor_;
    const std::string id_;
    OutgoingQueue queue_;
    asio::steady_timer room_;   // answers wait here while the queue is full
    asio::steady_timer grace_;  // drops a too-slow client that does not take its close frame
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
        answer = std::move(outcome.answer_on_send_failure);
    }
    if (!co_await session.send_answer(std::move(answer))) {
        log::ws_server().error("Error sending WebSocket response: Closed");
    }
}

// The message loop of one connection: requests one at a time, in order; each answer is queued
// before the next frame is read. Pings are answered by Beast while it reads.
asio::awaitable<void> handle_websocket(std::shared_ptr<WsSession> session, CommandSender commands,
                                       std::shared_ptr<SessionMap> sessions) {
    auto& ws = session->ws();
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            if (session->close_received()) {
                // Beast has already sent the close frame back (with the reason, see
                // CloseEchoStream).
                log::ws_server().info("WebSocket connection closed: {}",
                                      describe_close(ws.reason()));
                sessions->remove(session->id());
            }
            co_return;
        }
        if (ws.got_text()) {
            const std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            co_await handle_text_message(text, commands, *session);
        } else {
            buffer.consume(buffer.size());
        }
    }
}

using Request = http::request<http::string_body>;

asio::awaitable<void> run_websocket(beast::tcp_stream stream, Request request,
                                    CommandSender commands, std::shared_ptr<SessionMap> sessions) {
    auto session = std::make_shared<WsSession>(std::move(stream), new_session_id());
    // Registered before the handshake answer goes out, so the client gets every event from the
    // moment it is connected; frames queue until open().
    sessions->insert(session);
    auto [ec] = co_await session->ws().async_accept(request, use_tuple);
    if (ec) {
        sessions->remove(session->id());
        session->shut_down();
        co_return;
    }
    session->open();
    log::ws_server().info("WebSocket connection established (id: {})", session->id());
    co_await handle_websocket(session, std::move(commands), sessions);
    log::ws_server().info("WebSocket connection closed (id: {})", session->id());
    sessions->remove(session->id());
    session->shut_down();
}

http::response<http::string_body> plain_response(const Request& request, http::status status,
                                                 std::string_view content_type, std::string body) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, content_type);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// The browser checks in front of the handshake; empty when the request may go on.
std::optional<std::string> refusal_reason(const Request& request) {
    const auto header = [&](http::field field) -> std::optional<std::string_view> {
        auto it = request.find(field);
        if (it == request.end())
            return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    };
    const auto origin = header(http::field::origin);
    if (request.count(http::field::origin) > 1)
        return "more than one Origin header";
    if (!origin_allowed(origin))
        return fmt::format("Origin {} is not allowed", lossy_utf8(*origin));
    const auto host = header(http::field::host);
    if (request.count(http::field::host) > 1)
        return "more than one Host header";
    if (!host_allowed(host))
        return fmt::format("Host {} is not a loopback name", lossy_utf8(*host));
    return std::nullopt;
}

// One accepted TCP connection: HTTP requests until it upgrades to a WebSocket or ends.
asio::awaitable<void> serve_connection(tcp::socket socket, CommandSender commands,
                                       std::shared_ptr<SessionMap> sessions) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        stream.expires_after(http_idle_timeout);
        Request request;
        auto [read_error, size] = co_await http::async_read(stream, buffer, request, use_tuple);
        if (read_error)
            break;

        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        http::response<http::string_body> response;
        if (path == "/ws" && request.method() == http::verb::get) {
            if (websocket::is_upgrade(request)) {
                if (auto reason = refusal_reason(request)) {
                    log::ws_server().warn("Refused WebSocket handshake: {}", *reason);
                    response =
                        plain_response(request, http::status::forbidden, "text/plain", "Forbidden");
                    response.keep_alive(false);
                } else {
                    stream.expires_never();
                    co_await run_websocket(std::move(stream), std::move(request),
                                           std::move(commands), std::move(sessions));
                    co_return;
                }
            } else {
                // Not an upgrade: Beast's handshake answers with its error response.
                websocket::stream<beast::tcp_stream&> refusal(stream);
                co_await refusal.async_accept(request, use_tuple);
                break;
            }
        } else if (path == "/" && request.method() == http::verb::get) {
            response =
                plain_response(request, http::status::ok, "text/html", std::string(info_page_html));
        } else if (path == "/" || path == "/ws") {
            response = plain_response(request, http::status::method_not_allowed, "text/plain",
                                      "Method Not Allowed");
            response.set(http::field::allow, "GET");
        } else {
            response = plain_response(request, http::status::not_found, "text/plain", "Not Found");
        }
        const bool keep_alive = response.keep_alive();
        auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        if (write_error || !keep_alive)
            break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  asio::any_io_executor workers, CommandSender commands,
                                  std::shared_ptr<SessionMap> sessions) {
    for (;;) {
        // Each connection gets a strand of its own: its tasks never run in parallel with each
        // other, while connections run in parallel on the workers.
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(workers), use_tuple);
        if (!acceptor->is_open() || ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            log::ws_server().warn("Failed to accept a connection: {}", ec.message());
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), commands, sessions),
                       log_task_failure);
    }
}

// The broadcast task, then nothing: the server goes on answering after the player has gone.
asio::awaitable<void> broadcast_then_idle(EventReceiver events,
                                          std::shared_ptr<SessionMap> sessions) {
    co_await handle_player_events(std::move(events), sessions);
    asio::steady_timer idle(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    co_await idle.async_wait(use_tuple);
}

// A stop requested through ServerHooks; both members are used on the server's strand only.
struct StopWait {
    explicit StopWait(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool requested = false;
};

asio::awaitable<void> wait_for_stop(std::shared_ptr<StopWait> stop) {
    while (!stop->requested)
        co_await stop->timer.async_wait(use_tuple);
}

ServerError server_error(const error_code& ec) {
    return ServerError{ec, ec.message()};
}

// Runs on the server's strand: the acceptor, the broadcast task and the wait for the stop.
asio::awaitable<std::expected<void, ServerError>> run_on_strand(CommandSender commands,
                                                                EventReceiver events,
                                                                ServerHooks hooks,
                                                                asio::any_io_executor workers) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto sessions = std::make_shared<SessionMap>();

    // Taken over before the port is announced: a host may signal as soon as it has read the
    // port line, and the signal must end the run in order rather than kill the process.
    asio::signal_set signals(executor, SIGINT, SIGTERM);

    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    const tcp::endpoint bound = ec ? tcp::endpoint{} : acceptor->local_endpoint(ec);
    if (ec)
        co_return std::unexpected(server_error(ec));

    log::ws_server().info("Starting WebSocket server on {}:{}", bound.address().to_string(),
                          bound.port());
    if (hooks.on_listening)
        hooks.on_listening(bound.port());

    asio::co_spawn(executor, accept_loop(acceptor, workers, commands, sessions), log_task_failure);

    auto stop = std::make_shared<StopWait>(executor);
    if (hooks.stop) {
        hooks.stop->on_stop([executor, stop] {
            asio::post(executor, [stop] {
                stop->requested = true;
                stop->timer.cancel();
            });
        });
    }
    // The broadcast runs until the server stops; on the stop it is cancelled, which also
    // withdraws its pending receive from the event channel.
    co_await (broadcast_then_idle(std::move(events), sessions) || signals.async_wait(use_tuple) ||
              wait_for_stop(stop));
    if (hooks.stop)
        hooks.stop->clear();

    acceptor->close(ec);
    for (const auto& session : sessions->snapshot()) {
        auto ws_session = std::static_pointer_cast<WsSession>(session);
        asio::post(ws_session->executor(), [ws_session] { ws_session->shut_down(); });
    }
    co_return std::expected<void, ServerError>{};
}

}  // namespace

}  // namespace ws

asio::awaitable<std::expected<void, ServerError>> run_ws_server(CommandSender commands,
                                                                EventReceiver events,
                                                                ws::ServerHooks hooks) {
    auto workers = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(
        asio::make_strand(workers),
        ws::run_on_strand(std::move(commands), std::move(events), std::move(hooks), workers),
        asio::use_awaitable);
}

asio::awaitable<std::expected<void, ServerError>> run_ws_server(CommandSender commands,
                                                                EventReceiver events) {
    co_return co_await run_ws_server(std::move(commands), std::move(events), ws::ServerHooks{});
}

}  // namespace kavro
