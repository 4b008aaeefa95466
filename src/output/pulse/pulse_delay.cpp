// The PulseAudio stream's delay estimate (see pulse_delay.hpp): arithmetic only, on the writer
// thread.
#include "output/pulse/pulse_delay.hpp"

#include "output/elapsed_frames.hpp"

#include <algorithm>

namespace kavro::output {

std::int64_t PulseDelay::delay(Clock::time_point now) const noexcept {
    const auto played =
        static_cast<std::int64_t>(frames_in(played_since_report(now), sample_rate_));
    // With 8-byte frames at 48000 Hz, a report of 5760 frames queued, 3840 bytes written since
    // (480 frames) and 10 ms played (480 frames) gives 5760 again; a rewind of 1000 frames makes
    // it 4760.
    const std::int64_t queued = reported_queued_ + (write_index_ - reported_index_) / frame_bytes_ -
                                played - static_cast<std::int64_t>(pending_);
    return std::max<std::int64_t>(queued, 0);
}

std::int64_t PulseDelay::held() const noexcept {
    return reported_held_ + (write_index_ - reported_index_) / frame_bytes_ -
           static_cast<std::int64_t>(pending_);
}

void PulseDelay::report(std::int64_t read_index, std::int64_t write_index, std::uint64_t sink_usec,
                        Clock::time_point now) noexcept {
    reported_held_ = (write_index - read_index) / frame_bytes_;
    // Multiplies before dividing to keep fractions of a second: 20000 us at 48000 Hz is 960
    // frames.
    reported_queued_ =
        reported_held_ + static_cast<std::int64_t>(sink_usec * sample_rate_ / 1'000'000);
    reported_index_ = write_index_;
    played_before_ = {};
    uncorked_at_ = now;
    report_at_ = now;
    // A report that finds the read index unmoved leaves took_at_ as it was, so its age shows how
    // long the sink has taken nothing.
    if (read_index > read_index_) {
        took_at_ = now;
    }
    read_index_ = read_index;
}

void PulseDelay::wrote(std::size_t frames) noexcept {
    // The write starts pending_ frames back, so only the excess moves the index: 500 frames over
    // 300 taken back advance it by 200.
    write_index_ += -static_cast<std::int64_t>(pending_) * frame_bytes_ +
                    static_cast<std::int64_t>(frames) * frame_bytes_;
    pending_ = 0;
}

void PulseDelay::set_corked(bool on, Clock::time_point now) noexcept {
    // A repeated call must change nothing: corking twice would add the same stretch of play again.
    if (on == corked_) {
        return;
    }
    if (on) {
        played_before_ += now - uncorked_at_;
    } else {
        uncorked_at_ = now;
    }
    corked_ = on;
}

void PulseDelay::emptied(Clock::time_point now) noexcept {
    pending_ = 0;
    reported_queued_ = 0;
    reported_held_ = 0;
    reported_index_ = write_index_;
    played_before_ = {};
    report_at_ = now;
}

PulseDelay::Clock::duration PulseDelay::played_since_report(Clock::time_point now) const noexcept {
    // While corked, only the stretches already summed count. The cap stops an old report from
    // draining the estimate: with 100 ms of trust, 250 ms of play counts as 100.
    const auto played = played_before_ + (corked_ ? Clock::duration{} : now - uncorked_at_);
    return std::min<Clock::duration>(played, trust_);
}

}  // namespace kavro::output
