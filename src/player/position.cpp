#include "player/position.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kavro::player {

namespace {
// The exact product below needs more than 64 bits.
__extension__ typedef unsigned __int128 U128;
}  // namespace

Duration reported_position(Duration sink_position) {
    float secs = sink_position.as_secs_f32();
    if (!(secs > 0.0f))
        return Duration{};
    if (!std::isfinite(secs) || secs >= 18446744073709551616.0f) {
        return Duration{UINT64_MAX, Duration::nanos_per_sec - 1};
    }
    // Exact arithmetic on the float's bits: value = mantissa * 2^exponent.
    auto bits = std::bit_cast<std::uint32_t>(secs);
    int raw_exp = static_cast<int>((bits >> 23) & 0xFF);
    std::uint64_t mantissa = bits & 0x7FFFFF;
    if (raw_exp != 0)
        mantissa |= 0x800000;
    int exponent = (raw_exp == 0 ? 1 : raw_exp) - 127 - 23;
    if (exponent >= 0)
        return Duration{mantissa << exponent, 0};
    int shift = -exponent;  // at most 149
    U128 m = mantissa;
    std::uint64_t whole = shift >= 64 ? 0 : static_cast<std::uint64_t>(m >> shift);
    U128 frac = shift >= 128 ? m : (m & ((static_cast<U128>(1) << shift) - 1));
    // nanos = frac * 1e9 / 2^shift, rounded to nearest, ties to even. For shift > 90 the
    // product would overflow; such values are below 1e-18 s and round to zero nanoseconds.
    if (shift > 90)
        return Duration{whole, 0};
    U128 scaled = frac * 1'000'000'000u;
    U128 nanos = scaled >> shift;
    U128 rem = scaled & ((static_cast<U128>(1) << shift) - 1);
    U128 half = static_cast<U128>(1) << (shift - 1);
    if (rem > half || (rem == half && (nanos & 1)))
        ++nanos;
    if (nanos >= Duration::nanos_per_sec)
        return Duration{whole + 1, 0};
    return Duration{whole, static_cast<std::uint32_t>(nanos)};
}

Duration reported_position(const audio::Heard& heard, const std::optional<TrackLength>& length) {
    Duration position = reported_position(heard.position);
    // A file's stated length and its decoded samples may disagree a little, and single
    // precision may round past it; a host's progress bar must never run beyond its end.
    if (length && heard.id == length->id)
        position = std::min(position, length->length);
    return position;
}

PlaybackState current_state(const audio::Sink& sink) {
    if (sink.empty())
        return PlaybackState::Stopped;
    return sink.is_paused() ? PlaybackState::Paused : PlaybackState::Playing;
}

PositionReporter::Output PositionReporter::step(const Input& input, bool& track_active,
                                                Clock::time_point now) {
    Output out;
    // Nothing left to hear, by the device's clock: the End goes out as soon as the last sample
    // has been heard, not at the next report.
    const bool over = !input.loading && input.heard.id == 0;
    if (!over && now - last_report_ >= interval &&
        (input.state == PlaybackState::Playing || input.state == PlaybackState::Paused)) {
        out.position = reported_position(input.heard, input.length);
        last_ = Last{input.heard.id, *out.position};
        last_report_ = now;
    }
    if (track_active && over) {
        // Heard to its end: the periodic reports fall anywhere in its last 100 ms, so the
        // length itself closes them.
        if (input.length && last_ != Last{input.length->id, input.length->length})
            out.position = input.length->length;
        out.end = true;
        track_active = false;
        last_.reset();
    }
    return out;
}

void position_query(Duration position, const EventSender& events) {
    log::player().info("Current position: {}", to_text(std::optional<Duration>(position)));
    (void)events.send(event::PlaybackPosition{position});
}

void status_query(const audio::Sink& sink, Duration position) {
    PlayerStatus status{current_state(sink), sink.volume(), position};
    log::player().info("Player status: {}", to_text(status));
}

}  // namespace kavro::player
