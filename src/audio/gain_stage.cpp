#include "audio/gain_stage.hpp"

#include <cstring>

namespace kavro::audio {

void Ramp::move_to(float target, std::uint64_t frame, std::uint64_t frames) {
    // Read before the other fields change, since at() depends on them all.
    from = at(frame);
    to = target;
    start = frame;
    length = std::isfinite(from) && std::isfinite(to) ? frames : 0;
}

namespace {

// NaN to silence first, then the clamp (which keeps an infinity at full scale), without a
// branch: the compiler turns the selects into mask operations.
template <class T>
T within_full_scale(T v, T zero, T lo, T hi) {
    v = v == v ? v : zero;
    v = v < lo ? lo : v;
    return v > hi ? hi : v;
}

inline float within_full_scale(float v) {
    return within_full_scale(v, 0.0f, -1.0f, 1.0f);
}

// Four samples at a time: two stereo frames.
using Float4 = float __attribute__((vector_size(16)));

}  // namespace

void apply_gains(std::span<float> samples, std::span<const float> gains, std::size_t channels) {
    float* const s = samples.data();
    const float* const g = gains.data();
    const std::size_t frames = gains.size();
    std::size_t f = 0;
    if (channels == 2) {
        // The device's usual layout.
        constexpr Float4 zero{}, lo{-1.0f, -1.0f, -1.0f, -1.0f}, hi{1.0f, 1.0f, 1.0f, 1.0f};
        for (; f + 2 <= frames; f += 2) {
            Float4 v;
            std::memcpy(&v, s + 2 * f, sizeof v);
            const Float4 gain{g[f], g[f], g[f + 1], g[f + 1]};
            v = within_full_scale(v * gain, zero, lo, hi);
            std::memcpy(s + 2 * f, &v, sizeof v);
        }
    }
    for (; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            s[f * channels + c] = within_full_scale(s[f * channels + c] * g[f]);
        }
    }
}

}  // namespace kavro::audio
