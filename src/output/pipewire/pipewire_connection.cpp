/*
 * Opens a client connection to a PipeWire server and tracks whether it still holds. connect()
 * builds the loop, context and core in that order and hands the object out only after a
 * sync_locked() round trip. On the loop thread, on_done() records the answered sequence number and
 * on_error() the failure, then each signals; wait_locked() wakes and checks them. The failure code
 * is atomic and its text has its own mutex, so reading either needs no loop lock.
 */
#include "output/pipewire/pipewire_connection.hpp"

#include <unistd.h>

#include <pipewire/context.h>
#include <pipewire/keys.h>
#include <pipewire/pipewire.h>
#include <pipewire/properties.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

// libpipewire's calls are macros built on statement expressions, which Clang's pedantic
// warnings name at every use.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

namespace kavro::output {

// Defined here because the header only forward-declares pw_context.
void PipeWireConnection::ContextDestroy::operator()(pw_context* c) const noexcept {
    pw_context_destroy(c);
}

std::expected<std::unique_ptr<PipeWireConnection>, OutputError> PipeWireConnection::connect(
    Use use, std::chrono::milliseconds limit) {
    // Taken before the setup, so time spent on the loop and context shortens the wait for the
    // round trip.
    const auto deadline = Clock::now() + limit;
    // Safe to call again: only the first call sets the library up.
    pw_init(nullptr, nullptr);
    auto c = std::make_unique<PipeWireConnection>(Key{});
    c->loop_.reset(pw_thread_loop_new("kavro-pipewire", nullptr));
    if (!c->loop_) {
        return std::unexpected(OutputError{"cannot create a PipeWire loop"});
    }
    // The real-time variant of the client configuration has the thread of the callback that
    // feeds the graph ask for real-time priority.
    const char* config = use == Use::Playback ? "client-rt.conf" : "client.conf";
    c->context_.reset(pw_context_new(
        pw_thread_loop_get_loop(c->loop_.get()),
        pw_properties_new(PW_KEY_CONFIG_NAME, config, PW_KEY_APP_NAME, "vorlune-kavro", nullptr),
        0));
    if (!c->context_) {
        return std::unexpected(
            OutputError{std::string("cannot create a PipeWire context: ") + std::strerror(errno)});
    }
    if (pw_thread_loop_start(c->loop_.get()) < 0) {
        return std::unexpected(OutputError{"cannot start the PipeWire loop thread"});
    }
    // Declared after c, so an early return unlocks before c is destroyed: the destructor joins the
    // loop thread, which needs this lock to finish.
    Lock lock(*c);
    c->core_.reset(pw_context_connect(c->context_.get(), nullptr, 0));
    if (!c->core_) {
        // libpipewire's word for a socket nobody listens on.
        if (errno == EHOSTDOWN) {
            return std::unexpected(OutputError{"no PipeWire server is running"});
        }
        return std::unexpected(OutputError{std::string("cannot connect to the PipeWire server: ") +
                                           std::strerror(errno)});
    }
    // Static, as the listener keeps a pointer to this table after connect() returns.
    static constexpr pw_core_events listened = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &PipeWireConnection::on_done;
        e.error = &PipeWireConnection::on_error;
        return e;
    }();
    pw_core_add_listener(c->core_.get(), &c->core_listener_, &listened, c.get());
    c->listening_ = true;
    if (!c->sync_locked(deadline)) {
        if (c->failure() != 0) {
            return std::unexpected(OutputError{c->failure_text()});
        }
        return std::unexpected(OutputError{"the PipeWire server did not answer within " +
                                           std::to_string(limit.count()) + " ms"});
    }
    return c;
}

PipeWireConnection::~PipeWireConnection() {
    if (loop_) {
        // Joins the loop thread, so no callback can touch the members torn down below; must be
        // called without the loop's lock.
        pw_thread_loop_stop(loop_.get());
    }
    // The hook is a member linked into the core's listener list, so it is unlinked while the core
    // still exists.
    if (listening_) {
        spa_hook_remove(&core_listener_);
    }
    core_.reset();
    context_.reset();
    loop_.reset();
}

bool PipeWireConnection::wait_locked(const std::function<bool()>& done,
                                     Clock::time_point deadline) {
    // done() is tested first, so a condition already met wins over a failure or a passed deadline.
    while (!done()) {
        if (failure() != 0) {
            return false;
        }
        // Worked out anew on each pass, since a signal may be for something else: with 2000 ms
        // given and a wake after 300 ms, the next wait gets 1700 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        timespec until{};
        if (pw_thread_loop_get_time(loop_.get(), &until, left) < 0) {
            return false;
        }
        pw_thread_loop_timed_wait_full(loop_.get(), &until);
    }
    return true;
}

bool PipeWireConnection::sync_locked(Clock::time_point deadline) {
    const int seq = pw_core_sync(core_.get(), PW_ID_CORE, 0);
    if (seq < 0) {
        return false;
    }
    // The lock has been held since the request, so on_done() cannot run before this wait releases
    // it. The initial -1 matches no valid seq.
    return wait_locked([this, seq] { return synced_seq_ == seq; }, deadline);
}

std::string PipeWireConnection::failure_text() const {
    std::lock_guard lock(failure_mutex_);
    return failure_text_;
}

void PipeWireConnection::on_done(void* self, std::uint32_t id, int seq) {
    auto* c = static_cast<PipeWireConnection*>(self);
    if (id == PW_ID_CORE) {
        c->synced_seq_ = seq;
        c->signal();
    }
}

void PipeWireConnection::on_error(void* self, std::uint32_t id, int, int res, const char* message) {
    auto* c = static_cast<PipeWireConnection*>(self);
    // Errors of the objects made on the core reach their own listeners; the core's own end the
    // connection (-EPIPE: the server went away).
    if (id != PW_ID_CORE || c->failure() != 0) {
        return;
    }
    {
        // The text is written before the code is published, so a thread that sees a nonzero
        // failure() finds it in place.
        std::lock_guard lock(c->failure_mutex_);
        c->failure_text_ = std::string("the PipeWire server ") +
                           (res == -EPIPE ? "went away" : "failed the connection") + " (" +
                           (message != nullptr ? message : std::strerror(-res)) + ")";
    }
    // Zero means the connection holds, so a res that is not negative is stored as -EPIPE.
    c->failure_.store(res < 0 ? res : -EPIPE, std::memory_order_release);
    if (c->notify_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(c->notify_fd_, &one, sizeof one);
    }
    c->signal();
}

}  // namespace kavro::output
