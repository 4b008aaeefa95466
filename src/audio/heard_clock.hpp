// How the sink reckons what the listener hears between two reports of its writer: the device
// plays on at its rate from the last report, but never beyond what it was given. DeviceClock
// does it for the device's frame number, HeardSnapshot for the playing source's own frames.
//
// Plain values: the sink keeps them under its lock, its writer thread (kavro-audio) setting them
// at each report and the player thread reading them; nothing here fails.
#pragma once

#include "messages/duration.hpp"

#include <chrono>
#include <cstdint>

namespace kavro::audio {

// `d` in nanoseconds, saturated far beyond any track.
std::uint64_t nanos_of(Duration d);

// `base` moved on by `frames` at `rate` frames a second.
Duration add_frames(Duration base, std::uint64_t frames, std::uint32_t rate);
// `base` moved on by `frames` played at `speed` (each one `speed` frames of the track), less
// `lag` track frames but never before `base`. At speed 1 with no lag, exactly the above.
Duration add_frames(Duration base, std::uint64_t frames, std::uint32_t rate, float speed,
                    std::uint64_t lag = 0);

// The device's clock: `frame` was being heard at `at`, and while `running` the device plays on
// from there at its rate, up to `limit` at most (as far as it has shown that it plays).
struct DeviceClock {
    std::uint64_t frame = 0;
    std::chrono::steady_clock::time_point at{};
    bool running = false;
    std::uint64_t limit = 0;

    // The device frame being heard at `now`, never past `rendered` (the next one to render).
    std::uint64_t frame_at(std::chrono::steady_clock::time_point now, std::uint32_t rate,
                           std::uint64_t rendered) const;
};

// The playing source as of the writer's last report.
struct HeardSnapshot {
    Duration base{};
    std::uint64_t heard = 0;  // frames of the playing generation heard at `at`
    // Frames of it rendered, or as far as the device has shown that it plays: it cannot be
    // heard further.
    std::uint64_t limit = 0;
    std::chrono::steady_clock::time_point at{};
    bool running = false;  // the device is playing it: the position moves on from `at`
    float speed = 1.0f;    // of the generation: track frames in each of its frames

    // Frames heard of the playing generation by `now`.
    std::uint64_t heard_at(std::chrono::steady_clock::time_point now, std::uint32_t rate) const;
};

}  // namespace kavro::audio
