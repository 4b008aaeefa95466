#include "audio/gain_stage.hpp"

namespace kavro::audio {

void Ramp::move_to(float target, std::uint64_t frame, std::uint64_t frames) {
    from = at(frame);
    to = target;
    start = frame;
    length = std::isfinite(from) && std::isfinite(to) ? frames : 0;
}

namespace {

// Written so that the compiler turns it into vector instructions without branches: NaN to 0
// first, then the clamp (which keeps an infinity at full scale).
inline float within_full_scale(float v) {
    v = v == v ? v : 0.0f;
    v = v < -1.0f ? -1.0f : v;
    return v > 1.0f ? 1.0f : v;
}

}  // namespace

void apply_gains(std::span<float> samples, std::span<const float> gains, std::size_t channels) {
    float* const s = samples.data();
    const float* const g = gains.data();
    const std::size_t frames = gains.size();
    if (channels == 2) {
        // The device's usual layout, with the channel count known to the compiler.
        for (std::size_t f = 0; f < frames; ++f) {
            s[2 * f] = within_full_scale(s[2 * f] * g[f]);
            s[2 * f + 1] = within_full_scale(s[2 * f + 1] * g[f]);
        }
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            s[f * channels + c] = within_full_scale(s[f * channels + c] * g[f]);
        }
    }
}

}  // namespace kavro::audio
