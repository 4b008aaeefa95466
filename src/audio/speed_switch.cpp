#include "audio/speed_switch.hpp"

#include "audio/heard_clock.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kavro::audio {

namespace {

// Half the period of a voice's lowest fundamental: the nearest match with the old audio's
// phase lies within this either way.
constexpr std::uint32_t search_ms = 6;
// How nearly an offset must match to count as well as the best one.
constexpr double close_match = 0.9;

}  // namespace

SpeedSwitch::SpeedSwitch(std::size_t fade_frames, std::size_t channels, std::uint32_t rate)
    : fade_frames_(fade_frames),
      search_frames_(fade_frames > 0 ? rate * search_ms / 1000 : 0),
      channels_(channels),
      rate_(rate),
      old_(fade_frames * channels),
      new_((2 * search_frames_ + fade_frames) * channels) {}

std::uint64_t SpeedSwitch::frames_to_meet(const SinkEntry& e, const DecodeAhead::Next& next,
                                          std::uint64_t at) const {
    // Where the old audio really is at `at`: its nominal position, moved by how far its
    // sequences lie off it on average.
    const double meet = static_cast<double>(nanos_of(e.nominal_position(e.heard_of(at), rate_))) +
                        e.timing.offset * Duration::nanos_per_sec / rate_;
    const double base = static_cast<double>(nanos_of(next.generation.base));
    if (meet <= base) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::llround((meet - base) * rate_ / Duration::nanos_per_sec / next.generation.speed));
}

SpeedSwitch::Step SpeedSwitch::plan(const SinkEntry& e, const DecodeAhead::Next& next,
                                    std::uint64_t at, bool may_rerender) const {
    if (next.follows) {
        return next.current_drained ? Step::Now : Step::Wait;
    }
    if (!e.started) {
        return Step::Now;  // nothing of the old one rendered: the new one simply begins
    }
    // Enough decoded to meet the old audio and fade over to it without running dry.
    const std::uint64_t needed = frames_to_meet(e, next, at) + 2 * (search_frames_ + fade_frames_);
    if (!next.ended && next.frames < needed) {
        return next.full ? Step::Again : Step::Wait;
    }
    return may_rerender ? Step::Rerender : Step::Now;
}

double SpeedSwitch::match(std::size_t held, std::size_t k) const {
    // As the stretcher places its sequences: the correlation with the old audio, normalised by
    // the new audio's energy, over the sum of the channels.
    double dot = 0.0;
    double energy = 1e-12;
    for (std::size_t i = 0; i < held; ++i) {
        float a = 0.0f;
        float b = 0.0f;
        for (std::size_t c = 0; c < channels_; ++c) {
            a += old_[i * channels_ + c];
            b += new_[(k + i) * channels_ + c];
        }
        dot += static_cast<double>(a) * b;
        energy += static_cast<double>(b) * b;
    }
    return dot / std::sqrt(energy);
}

std::size_t SpeedSwitch::best_match(std::size_t held, std::size_t last, std::size_t nominal) const {
    double best = 0.0;
    for (std::size_t k = 0; k <= last; ++k) {
        best = std::max(best, match(held, k));
    }
    if (best <= 0.0) {
        return nominal;  // nothing alike (silence): where the positions meet
    }
    // A periodic sound matches as well a period earlier or later: of the offsets that match
    // nearly as well as the best, the one nearest the meeting point, so that the least is
    // heard twice or left out.
    std::size_t chosen = nominal;
    std::size_t distance = ~std::size_t{0};
    for (std::size_t k = 0; k <= last; ++k) {
        const std::size_t d = k > nominal ? k - nominal : nominal - k;
        if (d < distance && match(held, k) >= close_match * best) {
            chosen = k;
            distance = d;
        }
    }
    return chosen;
}

void SpeedSwitch::go_over(SinkEntry& e, const DecodeAhead::Next& next, std::uint64_t at,
                          std::size_t held) {
    const std::uint64_t id = next.generation.id;
    const std::uint64_t meet = next.follows || !e.started ? 0 : frames_to_meet(e, next, at);
    held = std::min(held, fade_frames_);
    const std::uint64_t from = held > 0 && meet > search_frames_ ? meet - search_frames_ : meet;
    const std::size_t skipped = e.decoder->skip(id, from);
    std::size_t got = 0;
    std::size_t begin = 0;
    if (held > 0) {
        // The search window around the meeting point, and the crossfade after the farthest
        // offset: nothing of it beyond the meeting point is lost, it is played after the fade.
        const std::size_t window = static_cast<std::size_t>(meet - from) + search_frames_ + held;
        got = e.decoder->take(std::span(new_).first(window * channels_), id).frames;
        held = std::min(held, got);
        const std::size_t nominal =
            std::min<std::size_t>(static_cast<std::size_t>(meet - from), got - held);
        begin = got > held ? best_match(held, got - held, nominal) : nominal;
    }
    e.add_prior(at, rate_);
    e.generation = id;
    e.base = add_frames(next.generation.base, skipped + begin, rate_, next.generation.speed);
    e.speed = next.generation.speed;
    e.timing = next.generation.timing;
    e.restarting = false;
    e.forget_rendered();
    e.decoder->adopt_next();
    entry_ = &e;
    next_ = begin;
    end_ = got;
    start_ = begin;
    fade_ = held;
}

std::size_t SpeedSwitch::take(std::span<float> out, const SinkEntry& e) {
    if (&e != entry_ || next_ >= end_) {
        return 0;
    }
    const std::size_t frames = std::min(out.size() / channels_, end_ - next_);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t j = next_ + i;
        const std::size_t k = j - start_;
        // Raised cosine, as the gain ramps: its slope is zero at both ends.
        const float w =
            k < fade_ ? static_cast<float>(
                            0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(k) + 0.5) /
                                                 static_cast<double>(fade_)))
                      : 1.0f;
        for (std::size_t c = 0; c < channels_; ++c) {
            const float fresh = new_[j * channels_ + c];
            out[i * channels_ + c] =
                k < fade_ ? fresh * w + old_[k * channels_ + c] * (1.0f - w) : fresh;
        }
    }
    next_ += frames;
    return frames;
}

}  // namespace kavro::audio
