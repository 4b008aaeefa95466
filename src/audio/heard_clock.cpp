#include "audio/heard_clock.hpp"

#include <algorithm>

namespace kavro::audio {
namespace {

using Clock = std::chrono::steady_clock;

// Frames a device playing at `rate` plays from `since` to `now`.
std::uint64_t frames_played(Clock::time_point since, Clock::time_point now, std::uint32_t rate) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(now - since, Clock::duration::zero()));
    return static_cast<std::uint64_t>(elapsed.count()) * rate / 1'000'000;
}

}  // namespace

Duration add_frames(Duration base, std::uint64_t frames, std::uint32_t rate) {
    const std::uint64_t secs = frames / rate;
    const std::uint64_t nanos = (frames % rate) * Duration::nanos_per_sec / rate + base.nanos;
    return Duration{base.secs + secs + nanos / Duration::nanos_per_sec,
                    static_cast<std::uint32_t>(nanos % Duration::nanos_per_sec)};
}

std::uint64_t DeviceClock::frame_at(Clock::time_point now, std::uint32_t rate,
                                    std::uint64_t rendered) const {
    if (!running) {
        return frame;
    }
    return std::min(frame + frames_played(at, now, rate),
                    std::max(std::min(rendered, limit), frame));
}

std::uint64_t HeardSnapshot::heard_at(Clock::time_point now, std::uint32_t rate) const {
    if (!running) {
        return heard;
    }
    return std::min(heard + frames_played(at, now, rate), std::max(limit, heard));
}

}  // namespace kavro::audio
