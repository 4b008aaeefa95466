// A small ring of interleaved float frames between one producer and one consumer that never lock:
// the output controller's writer thread fills it, a sound server's real-time callback empties it.
// Unlike a plain ring, the producer can take back frames it wrote that the consumer has not begun
// to copy (take_back()), so what it writes next replaces them.
//
// Positions are frame counts since the ring was made, never wrapped: `read` (copied out),
// `claimed` (the end of the copy under way, published before the copy) and `write`. Taking back
// lowers `write`; the consumer claims before it copies and looks at `write` again after, while the
// producer lowers `write` first and looks at the claim after, so at least one of them sees the
// other: either the consumer copies only up to the lowered `write`, or the producer raises it back
// to the claim and counts those frames as kept.
//
// Threads: the producer's calls (room, queued, push, take_back, clear) on one thread, pop on
// another, consumed on either; room and queued also on the consumer's, where they are a moment's
// view (the producer may be pushing). None blocks, allocates or fails. Made and destroyed while
// neither runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::output {

class FrameRing {
  public:
    FrameRing(std::size_t capacity_frames, std::size_t channels);
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // Producer: frames it can push now.
    std::size_t room() const noexcept;
    // Producer: frames written and not yet copied out (a copy under way counts as queued).
    std::size_t queued() const noexcept;
    // Producer: copies in up to `frames` frames; returns those taken.
    std::size_t push(const float* samples, std::size_t frames) noexcept;
    // Producer: takes back up to `frames` of the latest frames pushed, keeping at least `guard`
    // frames past the consumer's claim (what it will want before the producer has written
    // again); returns the frames taken back.
    std::size_t take_back(std::size_t frames, std::size_t guard) noexcept;
    // Producer: takes back everything the consumer has not begun to copy.
    void clear() noexcept { take_back(capacity_, 0); }

    // Consumer: copies out up to `frames` frames; returns those copied.
    std::size_t pop(float* out, std::size_t frames) noexcept;
    // Frames copied out since the ring was made. Any thread.
    std::uint64_t consumed() const noexcept { return read_.load(std::memory_order_acquire); }

  private:
    void copy_in(std::uint64_t at, const float* samples, std::size_t frames) noexcept;
    void copy_out(std::uint64_t at, float* out, std::size_t frames) const noexcept;

    const std::size_t capacity_;
    const std::size_t channels_;
    std::vector<float> samples_;
    std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> claimed_{0};
    std::atomic<std::uint64_t> read_{0};
};

}  // namespace kavro::output
