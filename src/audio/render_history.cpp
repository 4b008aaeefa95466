/*
 * Files each device frame in the slot given by its number modulo capacity(), with samples and
 * gains in parallel arrays. store() writes both, while copy() returns the samples alone and leaves
 * the gain to the caller.
 */
#include "audio/render_history.hpp"

#include <algorithm>

namespace kavro::audio {

// One slot exists even for zero frames, so the modulo never divides by zero.
RenderHistory::RenderHistory(std::size_t frames, std::size_t channels)
    : channels_(channels),
      samples_(std::max<std::size_t>(frames, 1) * channels),
      gains_(std::max<std::size_t>(frames, 1), 1.0f) {}

void RenderHistory::store(std::span<const float> samples, std::uint64_t first_frame,
                          const Ramp* level) {
    const std::size_t frames = samples.size() / channels_;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint64_t frame = first_frame + f;
        set_gain(frame, level != nullptr ? level->at(frame) : 1.0f);
        // Going frame by frame handles the wrap: with capacity 4 in stereo, frame 5 lands in slot
        // 1, samples 2 and 3.
        std::copy_n(
            samples.begin() + static_cast<std::ptrdiff_t>(f * channels_), channels_,
            samples_.begin() + static_cast<std::ptrdiff_t>((frame % capacity()) * channels_));
    }
}

void RenderHistory::copy(std::span<float> out, std::uint64_t first_frame) const {
    const std::size_t frames = out.size() / channels_;
    for (std::size_t f = 0; f < frames; ++f) {
        std::copy_n(samples_.begin() +
                        static_cast<std::ptrdiff_t>(((first_frame + f) % capacity()) * channels_),
                    channels_, out.begin() + static_cast<std::ptrdiff_t>(f * channels_));
    }
}

}  // namespace kavro::audio
