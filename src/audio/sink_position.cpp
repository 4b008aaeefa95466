// The sink's position: the snapshot of the source being heard that the writer updates at each
// report of the device (update_heard_locked(), which also lets sources heard to their end leave
// the queue), and what the owner reads of it between reports, from the device's clock since
// (heard()). Both with the lock held.
#include "audio/heard_clock.hpp"
#include "audio/sink_impl.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kavro::audio {

Heard Sink::Impl::heard() const {
    Lock lock(mutex_);
    const auto now = Clock::now();
    const std::uint64_t frame = estimated_frame_locked(lock, now);
    for (const SinkEntry& e : entries_) {
        if (e.finished) {
            continue;
        }
        const std::uint64_t heard = e.heard_of(frame);
        if (e.ended && e.started && heard == e.frames) {
            continue;  // over by the clock; the writer has not said so yet
        }
        Heard out{e.id, e.position_at(frame, format_.sample_rate), std::nullopt};
        if (e.ended && e.started && clock_.running) {
            out.until_end = std::chrono::nanoseconds(static_cast<std::int64_t>(
                (e.frames - heard) * 1'000'000'000 / format_.sample_rate));
        }
        return out;
    }
    // Ran out: the last position stays until something else moves it.
    return Heard{0,
                 add_frames(snapshot_.base, extrapolated_locked(lock, now), format_.sample_rate,
                            snapshot_.speed),
                 std::nullopt};
}

// Entries whose last frame has been heard leave the queue; the first one left is playing.
void Sink::Impl::update_heard_locked([[maybe_unused]] const Lock& lock, Clock::time_point now,
                                     std::uint64_t plays_to) {
    assert(lock.owns_lock());
    for (SinkEntry& e : entries_) {
        if (e.finished) {
            continue;
        }
        e.fold_heard_gaps(heard_frame_);
        e.fold_heard_priors(heard_frame_);
        const std::uint64_t heard = e.heard_of(heard_frame_);
        if (e.ended && e.started && heard == e.frames) {
            e.finished = true;
            count_.fetch_sub(1);
            // Ran out: its last position stays until something else moves it.
            snapshot_ =
                HeardSnapshot{.base = e.base, .heard = heard, .limit = heard, .speed = e.speed};
            continue;
        }
        snapshot_ =
            HeardSnapshot{.base = e.base,
                          .heard = heard,
                          .limit = std::min(e.playable(), e.heard_of(plays_to)),
                          .at = now,
                          .running = plays_to > heard_frame_ && heard > 0 && !paused_.load(),
                          .speed = e.speed};
        return;
    }
}

// Frames heard of the playing generation by `now`.
std::uint64_t Sink::Impl::extrapolated_locked([[maybe_unused]] const Lock& lock,
                                              Clock::time_point now) const {
    assert(lock.owns_lock());
    return snapshot_.heard_at(now, format_.sample_rate);
}

// The device frame being heard now, never past what was rendered.
std::uint64_t Sink::Impl::estimated_frame_locked([[maybe_unused]] const Lock& lock,
                                                 Clock::time_point now) const {
    assert(lock.owns_lock());
    return clock_.frame_at(now, format_.sample_rate, next_frame_);
}

}  // namespace kavro::audio
