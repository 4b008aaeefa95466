// The sink's gain stage: a gain that moves from one value to another over a number of frames
// (Ramp), and the pass that multiplies a chunk by one gain a frame and keeps it within full
// scale (apply_gains). Both are plain values and functions: the sink calls them under its lock
// or on its writer thread, and nothing here fails.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>

namespace kavro::audio {

// A gain on the device's frame timeline: `from` before frame `start`, `to` from `start + length`
// on, and between them a raised cosine, whose slope is zero at both ends, so that the change
// itself puts next to nothing into the high band where a step would click.
struct Ramp {
    float from = 1.0f;
    float to = 1.0f;
    std::uint64_t start = 0;
    std::uint64_t length = 0;

    static Ramp steady(float gain) { return Ramp{gain, gain, 0, 0}; }

    // Inline: the writer asks it once for every frame it renders.
    float at(std::uint64_t frame) const {
        if (frame < start) {
            return from;
        }
        if (frame - start >= length) {
            return to;
        }
        const double p = static_cast<double>(frame - start) / static_cast<double>(length);
        const double shape = 0.5 - 0.5 * std::cos(std::numbers::pi * p);
        return from + static_cast<float>((static_cast<double>(to) - from) * shape);
    }

    // The gain of every frame from `first` to `first + frames`, when they all have the same one
    // without a curve between: all before the start, or all past the end. The writer then
    // skips asking frame by frame.
    std::optional<float> steady_over(std::uint64_t first, std::uint64_t frames) const {
        if (first + frames <= start) {
            return from;
        }
        if (first >= start && first - start >= length) {
            return to;
        }
        return std::nullopt;
    }

    // From the gain reached at `frame` to `target` over `frames`. A gain beyond any finite value
    // has no way between, so it is a step.
    void move_to(float target, std::uint64_t frame, std::uint64_t frames);
};

// Multiplies each frame of interleaved `samples` by its gain in `gains` (one a frame). Whatever
// the sources and the gains produced, the device only ever sees finite samples within full
// scale.
void apply_gains(std::span<float> samples, std::span<const float> gains, std::size_t channels);

}  // namespace kavro::audio
