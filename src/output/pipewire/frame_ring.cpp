/*
 * A ring of interleaved float frames, without a lock, between one thread that pushes and may take
 * back its latest frames and another that pops. Positions count frames and are reduced modulo the
 * capacity only for copying. As take_back moves write_ backwards, pop announces in claimed_ what
 * it will copy, and both then reread the other's counter.
 */
#include "output/pipewire/frame_ring.hpp"

#include <algorithm>
#include <cstring>

namespace kavro::output {

FrameRing::FrameRing(std::size_t capacity_frames, std::size_t channels)
    : capacity_(capacity_frames), channels_(channels), samples_(capacity_frames * channels, 0.0f) {}

std::size_t FrameRing::room() const noexcept {
    return capacity_ - queued();
}

// For the pushing thread, which alone stores write_. The acquire pairs with pop's release, so
// slots counted as free were already copied out.
std::size_t FrameRing::queued() const noexcept {
    return static_cast<std::size_t>(write_.load(std::memory_order_relaxed) -
                                    read_.load(std::memory_order_acquire));
}

std::size_t FrameRing::push(const float* samples, std::size_t frames) noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    // Past `read` only: the slots of a copy under way lie between `read` and `write`.
    const std::size_t n = std::min(frames, room());
    if (n == 0) {
        return 0;
    }
    copy_in(w, samples, n);
    // Stored after the copy, so that a pop seeing the new count also sees its samples.
    write_.store(w + n, std::memory_order_release);
    return n;
}

std::size_t FrameRing::take_back(std::size_t frames, std::size_t guard) noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t claim = claimed_.load(std::memory_order_seq_cst);
    const std::uint64_t wanted = w - std::min<std::uint64_t>(frames, w);
    // With w 1000, frames 600, claim 300 and guard 200, keep is 500, not 400; a later claim of 550
    // raises it to 550 and 450 frames come back.
    std::uint64_t keep = std::max(wanted, claim + guard);
    if (keep >= w) {
        return 0;
    }
    write_.store(keep, std::memory_order_seq_cst);
    // A claim made meanwhile that reaches past `keep` is being copied: it stays.
    const std::uint64_t later = claimed_.load(std::memory_order_seq_cst);
    if (later > keep) {
        keep = std::min(later, w);
        write_.store(keep, std::memory_order_release);
    }
    return static_cast<std::size_t>(w - keep);
}

std::size_t FrameRing::pop(float* out, std::size_t frames) noexcept {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, w - r));
    if (n == 0) {
        return 0;
    }
    // Must precede the reread of write_: take_back stores write_, then rereads claimed_, so at
    // least one side sees the other.
    claimed_.store(r + n, std::memory_order_seq_cst);
    // The producer may have taken frames back before it could see the claim.
    const std::uint64_t now = write_.load(std::memory_order_seq_cst);
    if (now < r + n) {
        // If write_ fell behind r, w - r wrapped and n was the whole request; the inner min makes
        // it 0.
        n = static_cast<std::size_t>(now - std::min(now, r));
        // What is copied, so that a later take_back need not keep what is not.
        claimed_.store(r + n, std::memory_order_seq_cst);
    }
    if (n > 0) {
        copy_out(r, out, n);
    }
    read_.store(r + n, std::memory_order_release);
    return n;
}

// With capacity 8, at 14 and 4 frames, two fill slots 6 and 7, two slots 0 and 1.
void FrameRing::copy_in(std::uint64_t at, const float* samples, std::size_t frames) noexcept {
    const std::size_t start = static_cast<std::size_t>(at % capacity_);
    const std::size_t first = std::min(frames, capacity_ - start);
    std::memcpy(samples_.data() + start * channels_, samples, first * channels_ * sizeof(float));
    std::memcpy(samples_.data(), samples + first * channels_,
                (frames - first) * channels_ * sizeof(float));
}

void FrameRing::copy_out(std::uint64_t at, float* out, std::size_t frames) const noexcept {
    const std::size_t start = static_cast<std::size_t>(at % capacity_);
    const std::size_t first = std::min(frames, capacity_ - start);
    std::memcpy(out, samples_.data() + start * channels_, first * channels_ * sizeof(float));
    std::memcpy(out + first * channels_, samples_.data(),
                (frames - first) * channels_ * sizeof(float));
}

}  // namespace kavro::output
