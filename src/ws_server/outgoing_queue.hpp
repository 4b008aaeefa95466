// The outgoing frames of one WebSocket session, shared by the broadcast task (another thread,
// never waits) and the session's own thread (answers and the writer).
//
// Bounded in bytes: an event that would take the queue past `bound` is from a client that
// stopped reading, and the queue closes instead of growing. Answers may fill only half the
// bound and then wait for room, so a client that pipelines requests while it reads gets every
// answer and is never closed for it, while one that pipelines and never reads stops being read
// (its requests stay in its socket) rather than growing the queue.
//
// Exactly one writer drains the queue at a time; the push calls report when the caller has to
// become (or start) that writer. All members are safe to call from any thread.
#pragma once

#include "ws_server/limits.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavro::ws {

using Frame = std::shared_ptr<const std::string>;

enum class PushResult {
    Queued,       // a writer is already draining, or the session is not open yet
    StartWriter,  // queued; the caller must start the writer (it now owns the writing flag)
    Full,         // answer path only: no room now, nothing queued
    Overflow,     // event path only: no room, the queue is now closed and its frames dropped
    Closed,       // the session is closed or closing
};

class OutgoingQueue {
  public:
    explicit OutgoingQueue(std::size_t bound = outgoing_queue_bytes) : bound_(bound) {}

    // Event frames: never waits; an event that does not fit closes the queue (Overflow).
    PushResult push_event(Frame frame);
    // Answer frames: past half the bound reports Full, so the caller can wait for room.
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
    // Payload bytes queued, the frame being written included.
    std::size_t bytes() const;

  private:
    PushResult push_locked(Frame frame);

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::deque<Frame> frames_;
    std::size_t bytes_ = 0;  // sum of the sizes in frames_
    bool open_ = false;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace kavro::ws
