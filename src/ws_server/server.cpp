// The run of the control server: bind, announce the port, accept, broadcast, and on a
// termination signal (or a stop request) close every client with 1001 "going away".
#include "ws_server/server.hpp"

#include "log/log.hpp"
#include "ws_server/beast.hpp"
#include "ws_server/broadcast.hpp"
#include "ws_server/listener.hpp"
#include "ws_server/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <csignal>

namespace kavro {

namespace ws {

namespace {

// How long the stop waits for clients to answer their close frame; it is what a signalled exit
// spends here at most, well inside the second it may take.
constexpr std::chrono::milliseconds going_away_wait{500};

// The broadcast task, then nothing: the server goes on answering after the player has gone.
asio::awaitable<void> broadcast_then_idle(EventReceiver events,
                                          std::shared_ptr<SessionMap> sessions) {
    co_await handle_player_events(std::move(events), sessions);
    asio::steady_timer idle(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    co_await idle.async_wait(use_tuple);
}

// A stop requested through ServerHooks; both members are used on the server's executor only.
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

// Every client gets its close frame; the wait ends when all have gone or after going_away_wait.
// The map is emptied in the end, so that no connection outlives the run through it.
asio::awaitable<void> close_every_session(SessionMap& sessions) {
    for (const auto& session : sessions.snapshot())
        session->close_going_away();
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + going_away_wait;
    while (sessions.size() > 0 && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(use_tuple);
    }
    sessions.clear();
}

ServerError server_error(const error_code& ec) {
    return ServerError{ec, ec.message()};
}

}  // namespace

}  // namespace ws

// The server's run is outside the ws namespace, and spells its names as the rest does.
namespace asio = ws::asio;
using ws::error_code;
using ws::tcp;

asio::awaitable<std::expected<void, ServerError>> run_ws_server(
    CommandSender commands, EventReceiver events, ws::ServerConfig config, ws::ServerHooks hooks,
    std::vector<asio::any_io_executor> workers) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto context = std::make_shared<ws::ServerContext>(std::move(commands), std::move(config.token),
                                                       config.limits, config.event_causes,
                                                       std::move(config.state));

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
        co_return std::unexpected(ws::server_error(ec));

    log::ws_server().info("Starting WebSocket server on {}:{}", bound.address().to_string(),
                          bound.port());
    if (hooks.on_listening)
        hooks.on_listening(bound.port());

    asio::co_spawn(executor, ws::accept_connections(acceptor, context, std::move(workers)),
                   ws::log_task_failure);

    auto stop = std::make_shared<ws::StopWait>(executor);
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
    co_await (ws::broadcast_then_idle(std::move(events), context->sessions) ||
              signals.async_wait(ws::use_tuple) || ws::wait_for_stop(stop));
    if (hooks.stop)
        hooks.stop->clear();

    acceptor->close(ec);
    co_await ws::close_every_session(*context->sessions);
    co_return std::expected<void, ServerError>{};
}

}  // namespace kavro
