// The real-time side of the PipeWire stream (pipewire_stream.hpp): the ring the writer fills, the
// process callback that empties it into the graph's buffer once a quantum (silence when it is
// short), and what that callback tells the writer of each cycle: when it ran, what the graph
// still holds, what of it is silence. The writer wakes on an eventfd the callback signals once
// half the ring is free, and reads the cycle through a sequence lock, so that the callback never
// waits for it.
//
// Threads: process() on the graph's real-time thread, never locking, allocating or logging; the
// rest on the controller's writer thread, but signal_room() and room_fd(), which the stream's
// loop thread uses too (a failure wakes the writer). Made and destroyed while no cycle runs.
// Nothing here fails: a short ring is played through with silence.
#pragma once

#include "output/pipewire/frame_ring.hpp"

#include <pipewire/stream.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavro::output::pipewire {

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t channels = 2;
constexpr std::size_t frame_bytes = channels * sizeof(float);
// See pipewire_stream.hpp: the quantum asked for, and the ring of four of them, refilled once half
// of it has been played.
constexpr std::uint32_t quantum_frames = 2048;
constexpr std::size_t ring_frames = 4 * quantum_frames;

// An eventfd, closed with its owner.
class EventFd {
  public:
    EventFd();
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int fd() const noexcept { return fd_; }
    void signal() const noexcept;
    void clear() const noexcept;

  private:
    int fd_;
};

// What the real-time callback saw at its last cycle, for the writer: a sequence lock, as the
// callback must never wait. The writer retries while a cycle writes.
class CycleReport {
  public:
    struct Values {
        std::int64_t at_ns = 0;        // the graph's time of the cycle (CLOCK_MONOTONIC)
        std::int64_t next_ns = 0;      // when the next cycle is due, as far as the graph says
        std::int64_t in_graph = 0;     // frames the stream gave the graph, not heard by then
        std::int64_t silent_tail = 0;  // of the stream's latest frames, the silent ones
        std::uint64_t consumed = 0;    // the ring's frames taken by then
    };

    void publish(const Values& v) noexcept;
    // The latest values; none before the first cycle, or while cycles keep overtaking the read.
    std::optional<Values> read() const noexcept;

  private:
    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::int64_t> at_ns_{0};
    std::atomic<std::int64_t> next_ns_{0};
    std::atomic<std::int64_t> in_graph_{0};
    std::atomic<std::int64_t> silent_tail_{0};
    std::atomic<std::uint64_t> consumed_{0};
};

class GraphFeed {
  public:
    GraphFeed() : ring_(ring_frames, channels) {}
    GraphFeed(const GraphFeed&) = delete;
    GraphFeed& operator=(const GraphFeed&) = delete;

    // Frames given but not heard yet: the ring, what a cycle under way took from it, and what
    // of the stream's audio the graph had not played at the last cycle, less what it played
    // since (its silent tail left out).
    std::int64_t unheard() const noexcept;
    std::size_t ring_room() const noexcept { return ring_.room(); }
    std::size_t push(const float* samples, std::size_t frames) noexcept {
        return ring_.push(samples, frames);
    }
    // Whether the callback takes from the ring; held, it plays silence and keeps what it holds.
    void set_playing(bool on) noexcept { playing_.store(on, std::memory_order_release); }
    // Empties the ring, held.
    void clear() noexcept;
    // Takes back up to `frames` of the latest ones pushed, but the next cycle's while the
    // callback takes from the ring and that cycle is too close for the writer to push again
    // first; the frames taken back.
    std::size_t take_back(std::size_t frames) noexcept;
    // Waits until the callback or a failure signals, `wake_fd` is readable, or `timeout_ms`
    // passed; true when `wake_fd` was readable (left for the caller to read).
    bool wait(int wake_fd, int timeout_ms) noexcept;
    int room_fd() const noexcept { return room_.fd(); }
    void signal_room() const noexcept { room_.signal(); }

    // The graph's real-time thread, once a quantum: fills the stream's next buffer.
    void process(pw_stream* stream) noexcept;

  private:
    FrameRing ring_;
    CycleReport report_;
    EventFd room_;
    std::atomic<bool> playing_{false};
    std::atomic<std::size_t> cycle_frames_{quantum_frames};
    std::int64_t silent_tail_ = 0;  // the callback's own
};

}  // namespace kavro::output::pipewire
