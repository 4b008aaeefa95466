/*
 * Retargets a ramp from wherever it stands, and applies per-frame gains in place.
 */
#include "audio/gain_stage.hpp"

#include <algorithm>

namespace kavro::audio {

void Ramp::move_to(float target, std::uint64_t frame, std::uint64_t frames) {
    // Read before the other fields change, since at() depends on them all.
    from = at(frame);
    to = target;
    start = frame;
    length = std::isfinite(from) && std::isfinite(to) ? frames : 0;
}

void apply_gains(std::span<float> samples, std::span<const float> gains, std::size_t channels) {
    for (std::size_t f = 0; f < gains.size(); ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            float& sample = samples[f * channels + c];
            const float v = sample * gains[f];
            // NaN is tested first because clamp would let it through.
            sample = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
        }
    }
}

}  // namespace kavro::audio
