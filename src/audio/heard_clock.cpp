/*
 * Carries a reported frame forward by the time since its report, and turns frame counts into
 * durations, in integers except at a speed other than 1.
 */
#include "audio/heard_clock.hpp"

#include "output/output_device.hpp"

#include <algorithm>
#include <cmath>

namespace kavro::audio {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::uint64_t nanos_of(Duration d) {
    // The spare second leaves room to add `d.nanos`, itself below one second, without wrapping.
    constexpr std::uint64_t max_secs = ~std::uint64_t{0} / Duration::nanos_per_sec - 1;
    return std::min(d.secs, max_secs) * Duration::nanos_per_sec + d.nanos;
}

Duration add_frames(Duration base, std::uint64_t frames, std::uint32_t rate) {
    const std::uint64_t secs = frames / rate;
    // Scaling only the remainder keeps the product within 64 bits: 72000 frames at 48000 on a base
    // of 0.9 s give 1 s and 1400000000 ns, carried to 2.4 s.
    const std::uint64_t nanos = (frames % rate) * Duration::nanos_per_sec / rate + base.nanos;
    return Duration{base.secs + secs + nanos / Duration::nanos_per_sec,
                    static_cast<std::uint32_t>(nanos % Duration::nanos_per_sec)};
}

Duration add_frames(Duration base, std::uint64_t frames, std::uint32_t rate, float speed,
                    std::uint64_t lag) {
    if (speed == 1.0f) {
        return add_frames(base, frames > lag ? frames - lag : 0, rate);
    }
    const double track =
        std::max(0.0, static_cast<double>(frames) * speed - static_cast<double>(lag));
    // Only the fraction of a frame is rounded: 72001.5 track frames at 48000 are 72001 whole ones
    // plus 10417 ns.
    const double whole = std::floor(track);
    const auto nanos = static_cast<std::uint64_t>(
        std::llround((track - whole) * static_cast<double>(Duration::nanos_per_sec) / rate));
    const Duration moved = add_frames(base, static_cast<std::uint64_t>(whole), rate);
    const std::uint64_t sum = moved.nanos + nanos;
    return Duration{moved.secs + sum / Duration::nanos_per_sec,
                    static_cast<std::uint32_t>(sum % Duration::nanos_per_sec)};
}

std::uint64_t DeviceClock::frame_at(Clock::time_point now, std::uint32_t rate,
                                    std::uint64_t rendered) const {
    if (!running) {
        return frame;
    }
    // The cap is never below `frame`, so the clock cannot step back: from 1000, with `rendered`
    // 1400 and `limit` 1500, 480 elapsed frames give 1400.
    return std::min(frame + output::frames_in(now - at, rate),
                    std::max(std::min(rendered, limit), frame));
}

std::uint64_t HeardSnapshot::heard_at(Clock::time_point now, std::uint32_t rate) const {
    if (!running) {
        return heard;
    }
    return std::min(heard + output::frames_in(now - at, rate), std::max(limit, heard));
}

}  // namespace kavro::audio
