#include "ws_server/server_thread.hpp"

#include "log/log.hpp"
#include "ws_server/beast.hpp"
#include "ws_server/token.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kavro {

namespace asio = ws::asio;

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

// One single-threaded io_context per worker. A context is only handed out once its thread
// runs, so no connection is ever given to a context that nobody runs.
struct Workers {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<Guard> guards;
    std::vector<std::thread> threads;

    std::vector<asio::any_io_executor> executors() const {
        std::vector<asio::any_io_executor> out;
        for (const auto& io : contexts)
            out.push_back(io->get_executor());
        return out;
    }
    void stop() {
        for (auto& io : contexts)
            io->stop();
    }
    void join() {
        for (auto& t : threads)
            t.join();
    }
};

}  // namespace

namespace ws {

ServerConfig config_from_env() {
    return ServerConfig{token_from_env(), ServerLimits{}};
}

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace ws

int run_server_thread(CommandSender commands, EventReceiver events, ws::ServerConfig config,
                      ws::ServerHooks hooks) {
    const unsigned worker_count = std::max(1u, std::thread::hardware_concurrency());
    Workers workers;
    try {
        workers.contexts.reserve(worker_count);
        workers.guards.reserve(worker_count);
        workers.threads.reserve(worker_count);
        // The first context is run by the calling thread.
        workers.contexts.push_back(std::make_unique<asio::io_context>(1));
        for (unsigned i = 1; i < worker_count; ++i) {
            // Declared in this order so that a thread that cannot start drops its guard before
            // its context.
            auto io = std::make_unique<asio::io_context>(1);
            auto guard = asio::make_work_guard(*io);
            std::thread thread([context = io.get()] {
                pthread_setname_np(pthread_self(), "kavro-ws");
                run_worker(*context);
            });
            workers.contexts.push_back(std::move(io));
            workers.guards.push_back(std::move(guard));
            workers.threads.push_back(std::move(thread));
        }
    } catch (const std::exception& ex) {
        if (workers.contexts.empty())
            return server_thread_runtime_failed;
        // Fewer workers still serve.
        log::ws_server().warn("Started {} of {} server workers: {}", workers.contexts.size(),
                              worker_count, ex.what());
    }

    asio::io_context& first = *workers.contexts.front();
    std::optional<std::expected<void, ServerError>> result;
    asio::co_spawn(first,
                   run_ws_server(std::move(commands), std::move(events), std::move(config),
                                 std::move(hooks), workers.executors()),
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
                       // Idle HTTP clients still connected are dropped with the runtime.
                       workers.stop();
                   });
    run_worker(first);
    workers.join();
    // The contexts are destroyed here, after every thread has ended; each holds only its own
    // connections (the session map was emptied by the run).
    workers.guards.clear();
    workers.contexts.clear();

    if (result && *result) {
        log::main().info("WebSocket server started successfully");
        return server_thread_stopped;
    }
    log::main().error("WebSocket server error: {}",
                      result ? result->error().text : std::string("the server did not finish"));
    return server_thread_server_error;
}

int run_server_thread(CommandSender commands, EventReceiver events) {
    return run_server_thread(std::move(commands), std::move(events), ws::config_from_env(),
                             ws::ServerHooks{});
}

}  // namespace kavro
