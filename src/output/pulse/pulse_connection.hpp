// A connection to a PulseAudio server for one user (a stream, or one listing): a main loop of its
// own, not threaded, which runs only inside this object's calls and so on the caller's thread,
// and a context connected to the server PULSE_SERVER names (or the user's own), never spawning
// one. Every wait is bounded: a server that accepts the connection and then never answers costs
// the caller the limit it gave, not its thread.
//
// Threads: any one thread at a time; the owner may hand it to another thread between calls.
// Errors come back as OutputError values carrying libpulse's pa_strerror() text.
#pragma once

#include "output/output_device.hpp"

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

namespace kavro::output {

// How long a connection, a new stream or one listing may take: a server that is up answers in
// milliseconds.
inline constexpr std::chrono::milliseconds pulse_connect_limit{2000};

class PulseConnection {
  public:
    // Connects within `limit`.
    static std::expected<PulseConnection, OutputError> connect(std::chrono::milliseconds limit);

    pa_context* context() const noexcept { return context_.get(); }
    pa_mainloop* mainloop() const noexcept { return mainloop_.get(); }
    // Whether the server is still there.
    bool ready() const noexcept;
    // Runs the main loop until `done()` holds, for `limit` at most; false when the limit passed
    // or the connection failed first. `done` is polled after every batch of events. Not for
    // steady playback (the function may allocate).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Sends what was queued for the server and handles what it has sent meanwhile, without
    // waiting. libpulse sends only from its main loop: a request made between two runs of the
    // loop waits for the next one.
    void pump() noexcept;
    // The text of the connection's last failure.
    OutputError last_error() const;

  private:
    struct MainloopFree {
        void operator()(pa_mainloop* m) const noexcept { pa_mainloop_free(m); }
    };
    struct ContextClose {
        void operator()(pa_context* c) const noexcept {
            pa_context_disconnect(c);
            pa_context_unref(c);
        }
    };
    PulseConnection(std::unique_ptr<pa_mainloop, MainloopFree> mainloop,
                    std::unique_ptr<pa_context, ContextClose> context)
        : mainloop_(std::move(mainloop)), context_(std::move(context)) {}

    // The context goes first: it lives on the main loop.
    std::unique_ptr<pa_mainloop, MainloopFree> mainloop_;
    std::unique_ptr<pa_context, ContextClose> context_;
};

}  // namespace kavro::output
