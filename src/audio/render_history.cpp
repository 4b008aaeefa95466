/*
 * Maps runs of device frames onto a ring, copying samples and gains in or out. Storing, copying
 * and multiplying share one walk that splits a run where the ring wraps, so each handles
 * contiguous slots. Nothing records which frame a slot holds: a caller must ask only for frames
 * stored and not yet overwritten.
 */
#include "audio/render_history.hpp"

#include <algorithm>
#include <optional>

namespace kavro::audio {

// Keeps at least one frame, since slots are taken modulo the capacity; both vectors cover the same
// frames, so one slot number serves both.
RenderHistory::RenderHistory(std::size_t frames, std::size_t channels)
    : channels_(channels),
      samples_(std::max<std::size_t>(frames, 1) * channels),
      gains_(std::max<std::size_t>(frames, 1), 1.0f) {}

template <class Part>
void RenderHistory::for_each_part(std::uint64_t first_frame, std::size_t frames, Part part) const {
    std::size_t offset = 0;
    while (offset < frames) {
        // With a capacity of 10, 5 frames from frame 8 come as (0, 8, 2) and then (2, 0, 3).
        const std::size_t slot = (first_frame + offset) % capacity();
        const std::size_t n = std::min(frames - offset, capacity() - slot);
        part(offset, slot, n);
        offset += n;
    }
}

void RenderHistory::store(std::span<const float> samples, std::uint64_t first_frame,
                          const Ramp* level) {
    const std::size_t frames = samples.size() / channels_;
    // Asked once for the whole run, so a flat gain skips the curve's cosine on each frame.
    const std::optional<float> steady =
        level != nullptr ? level->steady_over(first_frame, frames) : std::optional<float>(1.0f);
    for_each_part(first_frame, frames, [&](std::size_t offset, std::size_t slot, std::size_t n) {
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(offset * channels_),
                    n * channels_,
                    samples_.begin() + static_cast<std::ptrdiff_t>(slot * channels_));
        const auto gains = gains_.begin() + static_cast<std::ptrdiff_t>(slot);
        if (steady) {
            std::fill_n(gains, n, *steady);
            return;
        }
        // Reached only with a `level`, since a null one gives a steady 1.
        for (std::size_t f = 0; f < n; ++f) {
            gains[static_cast<std::ptrdiff_t>(f)] = level->at(first_frame + offset + f);
        }
    });
}

void RenderHistory::copy(std::span<float> out, std::uint64_t first_frame) const {
    const std::size_t frames = out.size() / channels_;
    for_each_part(first_frame, frames, [&](std::size_t offset, std::size_t slot, std::size_t n) {
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(slot * channels_), n * channels_,
                    out.begin() + static_cast<std::ptrdiff_t>(offset * channels_));
    });
}

void RenderHistory::multiply_gains(std::span<float> gains, std::uint64_t first_frame) const {
    for_each_part(first_frame, gains.size(),
                  [&](std::size_t offset, std::size_t slot, std::size_t n) {
                      for (std::size_t f = 0; f < n; ++f) {
                          // Works in place, so `gains` must already hold its other factors, or 1.
                          gains[offset + f] *= gains_[slot + f];
                      }
                  });
}

}  // namespace kavro::audio
