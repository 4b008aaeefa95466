#include "ws_server/listener.hpp"

#include "log/log.hpp"
#include "ws_server/http_routes.hpp"
#include "ws_server/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cassert>
#include <chrono>
#include <string_view>

#include <unistd.h>

namespace kavro::ws {

namespace {

// Refused connections are kept open only until the client has read the 503 (it closes then) or
// this long, and only this many at a time; beyond that a refused connection is simply closed.
constexpr std::chrono::seconds refusal_linger{1};
constexpr std::size_t max_lingering_refusals = 64;

constexpr std::string_view busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 20\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Service Unavailable\n";

// State of the accept loop, used on the acceptor's executor only.
struct Refusals {
    std::size_t lingering = 0;
    bool refusing = false;  // the limit was reached and not yet left
};

// Answers 503 without reading the request, then waits for the client's end of the connection
// before closing ours, so the answer is not lost to a reset caused by unread request bytes.
asio::awaitable<void> refuse_busy(tcp::socket socket, std::shared_ptr<Refusals> refusals) {
    using namespace asio::experimental::awaitable_operators;
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(busy_answer), use_tuple);
    if (!write_error) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        asio::steady_timer linger(socket.get_executor(), refusal_linger);
        auto drain = [&socket]() -> asio::awaitable<void> {
            std::array<char, 1024> sink{};
            for (;;) {
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
                if (ec)
                    co_return;
            }
        };
        co_await (drain() || linger.async_wait(use_tuple));
    }
    error_code ignored;
    socket.close(ignored);
    --refusals->lingering;
}

}  // namespace

asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                         std::shared_ptr<ServerContext> context,
                                         std::vector<asio::any_io_executor> workers) {
    assert(!workers.empty());
    auto refusals = std::make_shared<Refusals>();
    std::size_t next_worker = 0;
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (!acceptor->is_open() || ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            log::ws_server().warn("Failed to accept a connection: {}", ec.message());
            asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);

        if (context->sessions_full()) {
            if (!refusals->refusing) {
                refusals->refusing = true;
                log::ws_server().warn(
                    "Session limit of {} reached; new connections are refused with 503",
                    context->limits.max_sessions);
            }
            if (refusals->lingering >= max_lingering_refusals) {
                socket.close(ignored);
                continue;
            }
            ++refusals->lingering;
            asio::co_spawn(acceptor->get_executor(), refuse_busy(std::move(socket), refusals),
                           log_task_failure);
            continue;
        }
        refusals->refusing = false;

        // The socket moves to its worker's io_context, so that nothing of a connection is left
        // on the acceptor's when the runtime is torn down.
        const auto& worker = workers[next_worker];
        next_worker = (next_worker + 1) % workers.size();
        const int descriptor = socket.release(ignored);
        if (ignored) {
            socket.close(ignored);
            continue;
        }
        tcp::socket moved(worker);
        moved.assign(tcp::v4(), descriptor, ignored);
        if (ignored) {
            ::close(descriptor);
            continue;
        }
        // Admitted here, in the order of accepting, so that "oldest" is the age of the
        // connection; a drop reaches the connection on its own thread.
        auto pending = std::make_shared<PendingConnection>();
        pending->hold(context->pending->admit([worker, weak = std::weak_ptr(pending)] {
            asio::post(worker, [weak] {
                if (auto connection = weak.lock())
                    connection->drop();
            });
        }));
        asio::co_spawn(worker, serve_connection(std::move(moved), context, std::move(pending)),
                       log_task_failure);
    }
}

}  // namespace kavro::ws
