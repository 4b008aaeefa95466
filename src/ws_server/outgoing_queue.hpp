// The outgoing side of one WebSocket session: its frames waiting to go out and the writing of
// them to the socket. Shared by the event senders (any thread, never waiting) and the session's
// own thread (answers, the writable wait, closing).
//
// Writes are made without blocking, under the queue's lock, by whichever thread pushes a frame
// while the socket has room: an event reaches the socket from the thread that sent it, with no
// hop through the session's thread. When the socket takes only part of what is queued, the queue
// reports Wait; from then on only flush(), called by the session's thread once the socket is
// writable, writes again. So there is one writer at a time and frames go out whole and in order.
// The socket is closed through close_wire(), under the same lock, so no write can race its
// descriptor being closed and reused.
//
// Bounded in bytes: an event that would take the queue past `bound` is from a client that
// stopped reading, and the queue closes instead of growing. Answers may fill only half the
// bound and then wait for room, so a client that pipelines requests while it reads gets every
// answer and is never closed for it, while one that pipelines and never reads stops being read
// (its requests stay in its socket) rather than growing the queue. Raw frames (the close and
// pong frames of the WebSocket layer) are small, few and always taken while the socket is open.
#pragma once

#include "ws_server/limits.hpp"

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kavro::ws {

// The payload of a text message, shared by every session it goes to.
using Frame = std::shared_ptr<const std::string>;

// Event messages handed to a session together: their texts and, for more than one, the same
// messages already framed (OutgoingQueue::frame_together), made once for every session so that
// each one writes a single piece instead of two per message.
struct EventRun {
    std::span<const Frame> texts;
    Frame framed;  // null for a single message
};

// The socket as the queue sees it. `send` writes without blocking and returns the bytes the
// socket took (0 when it is full) or an errno value; `close` closes the descriptor. Both are
// called with the queue's lock held.
struct Wire {
    std::function<std::expected<std::size_t, int>(std::span<const iovec>)> send;
    std::function<void()> close;
};

enum class PushResult {
    Queued,    // written, or queued behind earlier frames (or before the handshake is done)
    Wait,      // queued; the socket is full: the caller must call flush() once it is writable
    Full,      // answer path only: no room now, nothing queued
    Overflow,  // event path only: no room, the queue is now closed and its frames dropped
    Closed,    // the session is closed or closing
};

class OutgoingQueue {
  public:
    OutgoingQueue(Wire wire, std::size_t bound = outgoing_queue_bytes);

    // Text messages, written together: never waits; an event that does not fit closes the
    // queue (Overflow).
    PushResult push_events(std::span<const Frame> payloads);
    PushResult push_event(Frame payload) { return push_events(std::span(&payload, 1)); }
    // The same, with the messages already framed together when `run.framed` is set.
    PushResult push_events(const EventRun& run);
    // The frames of several text messages as one run of bytes.
    static Frame frame_together(std::span<const Frame> payloads);
    // A text message: past half the bound reports Full, so the caller can wait for room.
    PushResult push_answer(Frame payload);
    // Bytes that are already a complete frame; taken until the wire is closed, also after
    // close(), behind the frame being written.
    PushResult push_raw(std::string frame);

    // The handshake is done: frames queued before it may go out (Queued or Wait as above).
    PushResult open();
    bool is_open() const;

    // The socket has become writable after a Wait: writes what it can. Queued when everything
    // went out (or nothing is to be written), Wait when the socket is full again, Closed when
    // the write failed or the wire is closed.
    PushResult flush();

    // No more messages: the frames not yet started are dropped, the one being written is
    // finished; raw frames are still taken. Later message pushes report Closed.
    void close();
    bool closed() const;

    // `then` runs (with the lock released) once everything queued has gone out or the wire has
    // failed or closed: at once, or on the thread whose write empties the queue. From then on
    // nothing is written, so the caller may hand the socket to a teardown of its own. Only one
    // may be pending.
    void when_drained(std::function<void()> then);
    // Closes the socket now; everything still queued is dropped and a pending drained
    // callback runs.
    void close_wire();

    // Bytes queued, the frame being written included.
    std::size_t bytes() const;

  private:
    struct Entry {
        Frame payload;  // the message text, or the whole frame(s) when raw or framed together
        std::array<char, 10> header{};  // the frame header of a message; empty when raw
        std::size_t header_size = 0;
        std::size_t size() const { return header_size + payload->size(); }
    };

    // Runs `step` under the lock, then a drained callback that became due.
    template <class Step>
    PushResult locked(Step step);
    PushResult push_locked(Entry entry);
    PushResult write_locked();
    void close_locked();
    void fail_locked();
    std::function<void()> take_drained_locked();
    static Entry message(Frame payload);

    Wire wire_;
    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;    // sum of the sizes in entries_
    std::size_t written_ = 0;  // bytes of the front entry already written
    bool open_ = false;
    bool waiting_ = false;      // a partial write is pending: only flush() writes
    bool closed_ = false;       // no more messages
    bool wire_closed_ = false;  // nothing is written any more; implies closed_
    std::function<void()> drained_;
};

}  // namespace kavro::ws
