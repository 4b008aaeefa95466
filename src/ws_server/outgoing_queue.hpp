// The outgoing frames of one WebSocket session, shared by the broadcast task (any thread, never
// waits) and the session's own strand (answers and the writer). Bounded: a session that cannot
// take `outgoing_queue_bound` more frames is a client that stopped reading, and the broadcast
// closes it instead of waiting for it.
//
// Exactly one writer drains the queue at a time; push() and the answer path report when the
// caller has to become (or start) that writer. All members are safe to call from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavro::ws {

using Frame = std::shared_ptr<const std::string>;

// 256 frames, the frame being written included. The player sends about ten events a second
// while a track plays, so this is some 25 s of backlog on top of what the kernel's socket
// buffers already hold (hundreds of KiB on loopback), at most a few hundred bytes per frame.
inline constexpr std::size_t outgoing_queue_bound = 256;

enum class PushResult {
    Queued,       // a writer is already draining, or the session is not open yet
    StartWriter,  // queued; the caller must start the writer (it now owns the writing flag)
    Full,         // answer path only: no room now, nothing queued
    Overflow,     // event path only: no room, the queue is now closed and its frames dropped
    Closed,       // the session is closed or closing
};

class OutgoingQueue {
  public:
    explicit OutgoingQueue(std::size_t bound = outgoing_queue_bound) : bound_(bound) {}

    // Event frames: never waits; a full queue closes the session (Overflow).
    PushResult push_event(Frame frame);
    // Answer frames: a full queue reports Full so the caller can wait for room and retry.
    PushResult push_answer(Frame frame);

    // The handshake is done: frames queued before it may go out. Returns true when the caller
    // must start the writer.
    bool open();

    // For the writer: the frame to write next, or nullopt (and the writing flag cleared) when
    // there is nothing left or the queue is closed.
    std::optional<Frame> next_to_write();
    // For the writer: the frame from next_to_write() has gone out.
    void pop_written();

    // Drops everything; later pushes report Closed.
    void close();
    bool closed() const;
    std::size_t size() const;

  private:
    PushResult push(Frame frame, bool close_on_overflow);

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::deque<Frame> frames_;
    bool open_ = false;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace kavro::ws
