#include <pthread.h>
#include "log/log.hpp"
#include "ws_server/ws_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace kavro {

namespace asio = boost::asio;

namespace {

// Runs the io_context until it is stopped; a handler that throws is logged and the worker goes
// on, so one faulty task cannot take a worker thread away.
void run_worker(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& ex) {
            log::ws_server().error("Internal error on a server worker: {}", ex.what());
        }
    }
}

}  // namespace

int run_server_thread(CommandSender commands, EventReceiver events, ws::ServerHooks hooks) {
    const unsigned worker_count = std::max(1u, std::thread::hardware_concurrency());
    std::optional<asio::io_context> io;
    try {
        io.emplace(static_cast<int>(worker_count));
    } catch (const std::exception&) {
        return server_thread_runtime_failed;
    }

    std::optional<std::expected<void, ServerError>> result;
    asio::co_spawn(*io, run_ws_server(std::move(commands), std::move(events), std::move(hooks)),
                   [&](std::exception_ptr failure, std::expected<void, ServerError> outcome) {
                       if (failure) {
                           std::string what = "internal error";
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& ex) {
                               what = ex.what();
                           } catch (...) {
                           }
                           outcome = std::unexpected(ServerError{{}, what});
                       }
                       result = std::move(outcome);
                       // Connections still open and idle HTTP clients are dropped with the
                       // runtime.
                       io->stop();
                   });

    std::vector<std::thread> workers;
    try {
        for (unsigned i = 1; i < worker_count; ++i) {
            workers.emplace_back([&io] {
                pthread_setname_np(pthread_self(), "kavro-ws");
                run_worker(*io);
            });
        }
    } catch (const std::exception& ex) {
        // Fewer workers than processors still serve; the calling thread is one of them.
        log::ws_server().warn("Started {} of {} server workers: {}", workers.size() + 1,
                              worker_count, ex.what());
    }
    run_worker(*io);
    for (auto& worker : workers)
        worker.join();

    if (result && *result) {
        log::main().info("WebSocket server started successfully");
        return server_thread_stopped;
    }
    log::main().error("WebSocket server error: {}",
                      result ? result->error().text : std::string("the server did not finish"));
    return server_thread_server_error;
}

int run_server_thread(CommandSender commands, EventReceiver events) {
    return run_server_thread(std::move(commands), std::move(events), ws::ServerHooks{});
}

}  // namespace kavro
