// A connection to a PipeWire server for one stream or one listing: libpipewire's event loop on a
// thread of its own (pw_thread_loop), a context and its core connected to the server that
// PIPEWIRE_REMOTE and PIPEWIRE_RUNTIME_DIR (or XDG_RUNTIME_DIR) name, never starting one. The
// loop thread runs every callback but a stream's real-time one; everything else calls into the
// library with the loop's lock held (Lock), and waits for the loop thread under it (wait_locked),
// every wait bounded: a server that accepts the connection and then never answers costs the
// caller the limit it gave.
//
// A connection that breaks (the server exits) is failed for good: failure() says so from any
// thread without the lock, and an eventfd given to notify_failure() is signalled, so that a
// writer asleep on it wakes.
//
// Threads: made on any thread; its calls from any one thread at a time, with the lock where their
// names say so. Errors come back as OutputError values with the library's or the server's text.
#pragma once

#include "output/output_device.hpp"

#include <pipewire/core.h>
#include <pipewire/thread-loop.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct pw_context;

namespace kavro::output {

// How long a connection, a new stream or one listing may take: a server that is up answers in
// milliseconds.
inline constexpr std::chrono::milliseconds pipewire_connect_limit{2000};

class PipeWireConnection {
  public:
    using Clock = std::chrono::steady_clock;

    // What the connection is for: a playback stream's asks for real-time priority for the
    // graph's callback (where the system grants it), a listing's loads nothing it does not use.
    enum class Use { Listing, Playback };

    // Connects within `limit`: the core has answered a round trip.
    static std::expected<std::unique_ptr<PipeWireConnection>, OutputError> connect(
        Use use, std::chrono::milliseconds limit);
    // Stops the loop thread, then disconnects: whatever the owner made on the core must be gone
    // by then.
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;
    // Only connect() can make a key; the constructor is public for std::make_unique.
    class Key {
        friend class PipeWireConnection;
        Key() = default;
    };
    explicit PipeWireConnection(Key) {}

    // The loop's lock: no loop callback runs while it is held, and calls into the library made
    // from other threads need it.
    class Lock {
      public:
        explicit Lock(PipeWireConnection& c) : loop_(c.loop_.get()) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pw_thread_loop* loop_;
    };

    pw_core* core() const noexcept { return core_.get(); }
    // The loop its thread runs, for sources (timers) of the owner's; added and removed with the
    // lock held.
    pw_loop* loop() const noexcept { return pw_thread_loop_get_loop(loop_.get()); }
    // Wakes wait_locked(); loop callbacks call it after every change that a waiter may want.
    void signal() noexcept { pw_thread_loop_signal(loop_.get(), false); }
    // Waits, the lock held (it is let go meanwhile), until done() holds, the connection fails or
    // `deadline` passes; true when done() holds.
    bool wait_locked(const std::function<bool()>& done, Clock::time_point deadline);
    // A round trip to the server, the lock held: every answer to what was asked before has
    // arrived when it returns true.
    bool sync_locked(Clock::time_point deadline);

    // 0 while the connection holds, else a negative errno-style code. Any thread.
    int failure() const noexcept { return failure_.load(std::memory_order_acquire); }
    // The server's text for the failure. Not for steady playback: it allocates.
    std::string failure_text() const;
    // The eventfd signalled when the connection fails (-1: none), the lock held.
    void notify_failure_locked(int event_fd) noexcept { notify_fd_ = event_fd; }

  private:
    struct LoopDestroy {
        void operator()(pw_thread_loop* l) const noexcept { pw_thread_loop_destroy(l); }
    };
    struct ContextDestroy {
        void operator()(pw_context* c) const noexcept;
    };
    struct CoreDisconnect {
        void operator()(pw_core* c) const noexcept { pw_core_disconnect(c); }
    };

    static void on_done(void* self, std::uint32_t id, int seq);
    static void on_error(void* self, std::uint32_t id, int seq, int res, const char* message);

    // Destroyed in this order backwards: the core, then the context, then the loop.
    std::unique_ptr<pw_thread_loop, LoopDestroy> loop_;
    std::unique_ptr<pw_context, ContextDestroy> context_;
    std::unique_ptr<pw_core, CoreDisconnect> core_;
    spa_hook core_listener_{};
    bool listening_ = false;

    // Loop thread only (or under the lock).
    int synced_seq_ = -1;
    int notify_fd_ = -1;
    std::atomic<int> failure_{0};
    mutable std::mutex failure_mutex_;
    std::string failure_text_;
};

}  // namespace kavro::output
