/*
 * Turns device frame numbers into a track position for one source, counting the frames since
 * device_start and taking off the silence recorded as gaps. A speed change leaves a prior behind,
 * and position_at() looks through the priors before it reckons with the current generation. The
 * fold functions remove gaps and priors from the front once heard, so both arrays must stay in
 * timeline order.
 */
#include "audio/sink_entry.hpp"

#include "audio/heard_clock.hpp"

#include <algorithm>
#include <cmath>

namespace kavro::audio {

void SinkEntry::add_gap(std::uint64_t at, std::uint64_t length) {
    // Silence that continues the last gap extends it, so a long stall topped up chunk by chunk
    // takes one slot.
    if (gap_count > 0 && gaps[gap_count - 1].at + gaps[gap_count - 1].length == at) {
        gaps[gap_count - 1].length += length;
    } else if (gap_count < gaps.size()) {
        gaps[gap_count++] = Gap{at, length};
    } else {
        // Out of slots (a source that trickles in): this gap counts from the start, so the
        // position lags behind by its length until the gaps before it have been heard.
        device_start += length;
    }
}

void SinkEntry::fold_heard_gaps(std::uint64_t heard_frame) {
    std::size_t folded = 0;
    while (folded < gap_count && heard_frame >= gaps[folded].at + gaps[folded].length) {
        // Moving the start by the gap's length leaves heard_of() unchanged, as it no longer
        // subtracts that gap.
        device_start += gaps[folded].length;
        ++folded;
    }
    std::copy(gaps.begin() + static_cast<std::ptrdiff_t>(folded),
              gaps.begin() + static_cast<std::ptrdiff_t>(gap_count), gaps.begin());
    gap_count -= folded;
}

std::uint64_t SinkEntry::heard_of(std::uint64_t heard_frame) const {
    if (!started || heard_frame <= device_start)
        return 0;
    std::uint64_t skipped = 0;
    // A gap heard in part counts only up to heard_frame: with device_start 1000 and a gap of 100
    // at 1200, frame 1250 gives 250 - 50 = 200 frames heard.
    for (std::size_t i = 0; i < gap_count && heard_frame > gaps[i].at; ++i)
        skipped += std::min(heard_frame, gaps[i].at + gaps[i].length) - gaps[i].at;
    return std::min(heard_frame - device_start - skipped, frames);
}

std::uint64_t SinkEntry::playable() const {
    if (gap_count == 0)
        return frames;
    // add_gap() can push device_start past the first gap when the slots are full; the test keeps
    // the unsigned subtraction from wrapping.
    return std::min(frames, gaps[0].at > device_start ? gaps[0].at - device_start : 0);
}

void SinkEntry::forget_rendered() {
    started = false;
    frames = 0;
    ended = false;
    gap_count = 0;
}

Duration SinkEntry::nominal_position(std::uint64_t frames, std::uint32_t rate) const {
    return add_frames(base, frames, rate, speed);
}

Duration SinkEntry::position_at(std::uint64_t heard_frame, std::uint32_t rate) const {
    for (std::size_t i = 0; i < prior_count; ++i) {
        const Prior& p = priors[i];
        if (heard_frame >= p.end) {
            continue;
        }
        // Counts back from the prior's end in track frames: 1000 device frames before it at speed
        // 2 with a lag of 100 is 2100.
        const double back = static_cast<double>(p.end - heard_frame) * p.speed + p.lag;
        const auto back_nanos = static_cast<std::uint64_t>(
            std::llround(back * static_cast<double>(Duration::nanos_per_sec) / rate));
        const std::uint64_t at = nanos_of(p.position);
        return std::max(p.floor, Duration::from_nanos(at > back_nanos ? at - back_nanos : 0));
    }
    const std::uint64_t heard = heard_of(heard_frame);
    std::uint64_t lag = timing.lag;
    if (ended && started) {
        // Its last frame heard is the end of the track: the lag runs out with the frames left.
        lag = std::min<std::uint64_t>(
            lag, static_cast<std::uint64_t>(static_cast<double>(frames - heard) * speed));
    }
    return std::max(least, add_frames(base, heard, rate, speed, lag));
}

void SinkEntry::add_prior(std::uint64_t end, std::uint32_t rate) {
    if (!started || end <= device_start) {
        return;
    }
    if (prior_count == priors.size()) {
        std::copy(priors.begin() + 1, priors.end(), priors.begin());
        --prior_count;
    }
    priors[prior_count++] =
        Prior{end, nominal_position(heard_of(end), rate), speed, timing.lag, base};
    // The prior must be stored first, since position_at() finds end - 1 in it.
    least = position_at(end - 1, rate);
}

void SinkEntry::fold_heard_priors(std::uint64_t heard_frame) {
    std::size_t folded = 0;
    while (folded < prior_count && heard_frame >= priors[folded].end) {
        ++folded;
    }
    std::copy(priors.begin() + static_cast<std::ptrdiff_t>(folded),
              priors.begin() + static_cast<std::ptrdiff_t>(prior_count), priors.begin());
    prior_count -= folded;
}

void SinkEntry::cut_priors(std::uint64_t frame) {
    for (std::size_t i = 0; i < prior_count; ++i) {
        priors[i].end = std::min(priors[i].end, frame);
    }
}

}  // namespace kavro::audio
