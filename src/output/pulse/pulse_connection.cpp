/*
 * Connects to a PulseAudio server and drives the main loop from the caller's thread. connect()
 * builds loop and context, starts the handshake, then has run_until() turn the loop until the
 * context is ready, has failed or the limit passes. Replies are handled only while the loop turns,
 * so whoever starts an operation must follow it with run_until() or pump().
 */
#include "output/pulse/pulse_connection.hpp"

#include <pulse/error.h>

#include <string>

namespace kavro::output {

std::expected<PulseConnection, OutputError> PulseConnection::connect(
    std::chrono::milliseconds limit) {
    std::unique_ptr<pa_mainloop, MainloopFree> mainloop(pa_mainloop_new());
    if (!mainloop) {
        return std::unexpected(OutputError{"cannot create a PulseAudio main loop"});
    }
    std::unique_ptr<pa_context, ContextClose> context(
        pa_context_new(pa_mainloop_get_api(mainloop.get()), "vorlune-kavro"));
    if (!context) {
        return std::unexpected(OutputError{"cannot create a PulseAudio context"});
    }
    PulseConnection connection(std::move(mainloop), std::move(context));
    if (pa_context_connect(connection.context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected(connection.last_error());
    }
    pa_context* c = connection.context();
    // Ends on failure as well as on success, so a refused connection returns at once instead of
    // using up the limit.
    const bool up = connection.run_until(
        [c] {
            const auto state = pa_context_get_state(c);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        limit);
    if (connection.ready()) {
        return connection;
    }
    if (!up && PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
        return std::unexpected(OutputError{"the sound server did not answer within " +
                                           std::to_string(limit.count()) + " ms"});
    }
    return std::unexpected(connection.last_error());
}

bool PulseConnection::ready() const noexcept {
    return pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
}

bool PulseConnection::run_until(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    pa_mainloop* m = mainloop_.get();
    // done() is tested before the context's state, so a condition that already holds succeeds even
    // on a failed connection.
    while (!done()) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // The time left, in microseconds, bounds the poll, so a silent server cannot hold the
        // thread past the deadline.
        if (pa_mainloop_prepare(m, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(m) < 0 ||
            pa_mainloop_dispatch(m) < 0) {
            return false;
        }
    }
    return true;
}

// Each round is non-blocking, and the cap of eight keeps a busy server from holding the caller.
void PulseConnection::pump() noexcept {
    // A few rounds: handling one message may make the next one readable.
    for (int i = 0; i < 8 && pa_mainloop_iterate(mainloop_.get(), 0, nullptr) > 0; ++i) {
    }
}

OutputError PulseConnection::last_error() const {
    return OutputError{pa_strerror(pa_context_errno(context_.get()))};
}

}  // namespace kavro::output
