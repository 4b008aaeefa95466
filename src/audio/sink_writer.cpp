// The sink's side of the device's writer thread (kavro-audio): the Renderer's controls(),
// render() and heard(), and the helpers only they call: where a requested gain change or fade
// starts (the anchor), how far a pause lets rendering go, and the going over to audio at a new
// speed. The lock is held for one chunk's copy and gains at a time (see sink_impl.hpp).
#include "audio/gain_stage.hpp"
#include "audio/sink_impl.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <utility>

namespace kavro::audio {

output::Controls Sink::Impl::controls() noexcept {
    Lock lock(mutex_);
    if (SinkEntry* e = current_locked(lock)) {
        adopt_generation_locked(lock, *e);
    }
    writer_discard_epoch_ = discard_epoch_;
    writer_rerender_epoch_ = rerender_epoch_;
    fades_.heard_to(heard_frame_);
    const bool tail = fades_.holds_device();
    const bool busy = current_locked(lock) != nullptr || tail;
    return output::Controls{
        discard_epoch_, rerender_epoch_,   paused_.load() && !fades_.pause_fading && !tail,
        busy,           discard_was_seek_, fade_frames_};
}

std::size_t Sink::Impl::render(std::span<float> chunk, std::uint64_t first_frame,
                               bool pad) noexcept {
    Lock lock(mutex_);
    const std::size_t channels = format_.channels;
    assert(first_frame >= heard_frame_ && first_frame <= rendered_end_);
    caught_up_with_heard_locked(lock, first_frame);
    // A re-render the writer has not carried out: what it holds must go first.
    if (writer_rerender_epoch_ != rerender_epoch_) {
        return 0;
    }
    fades_.rendering_from(first_frame);  // past a tail, what follows it has the gain
    if (writer_discard_epoch_ == discard_epoch_) {
        anchor_locked(lock, first_frame);
    }
    if (switch_epoch_ && writer_rerender_epoch_ == rerender_epoch_) {
        // The device took back what it held for a speed change: it goes over here, if the
        // new audio reaches that far (else the owner asks again once more is decoded).
        SinkEntry* e = current_writing_locked(lock);
        auto next = e != nullptr ? e->decoder->next() : std::nullopt;
        if (*switch_epoch_ == rerender_epoch_ && first_frame < next_frame_ && next &&
            switch_.plan(*e, *next, first_frame, false) == SpeedSwitch::Step::Now) {
            switch_speed_locked(lock, first_frame);
        }
        switch_epoch_.reset();
    }
    // Never more than the device buffer, which sizes the history and the gains.
    const std::size_t want =
        std::min<std::uint64_t>(std::min(chunk.size() / channels, gains_.size()),
                                frames_until_pause_locked(lock, first_frame));
    std::size_t done = 0;
    // Frames the device threw away without being asked, or whose gain changed: again.
    if (first_frame < next_frame_) {
        done = std::min<std::uint64_t>(next_frame_ - first_frame, want);
        assert(next_frame_ - first_frame <= history_.capacity());
        history_.copy(chunk.first(done * channels), first_frame);
    }
    // A discard the writer has not yet carried out: nothing new until it has.
    const bool hold = writer_discard_epoch_ != discard_epoch_;
    while (!hold && done < want) {
        SinkEntry* e = current_writing_locked(lock);
        if (e == nullptr) {
            break;
        }
        adopt_generation_locked(lock, *e);
        if (writer_discard_epoch_ != discard_epoch_ || writer_rerender_epoch_ != rerender_epoch_) {
            break;  // the adopted seek needs a discard, or its tail a re-render, first
        }
        if (e->restarting) {
            break;  // back to its start first
        }
        if (auto next = e->decoder->next()) {
            // Where the device can render again from where the listener is, the owner has
            // it do so (arm_speed_switch_locked(), once woken); here only when the old audio
            // runs out.
            const std::uint64_t at = first_frame + done;
            const bool owner_switches = options_.seek_answered && may_rerender_locked(lock, *e);
            const auto step = switch_.plan(*e, *next, at, owner_switches);
            if (step == SpeedSwitch::Step::Now ||
                (step == SpeedSwitch::Step::Rerender && switch_.running_out(*next))) {
                switch_speed_locked(lock, at);
                continue;
            }
            if (step == SpeedSwitch::Step::Again && switch_.ask_again(*next)) {
                e->decoder->decode_next_again(e->position_at(at, format_.sample_rate));
            }
        }
        // The first frames at a new speed, with the crossfade, come from the switch; the
        // decoder's follow them.
        const std::size_t switched = switch_.take(chunk.subspan(done * channels), *e);
        DecodeAhead::Taken taken{.frames = switched};
        if (switched == 0) {
            taken = e->decoder->take(chunk.subspan(done * channels), e->generation);
        }
        if (taken.stale) {
            continue;  // a seek landed meanwhile: adopt it
        }
        if (taken.frames > 0) {
            if (!e->started) {
                e->started = true;
                e->device_start = first_frame + done;
            }
            e->frames += taken.frames;
            mix_crossfade_locked(lock, chunk.subspan(done * channels, taken.frames * channels),
                                 first_frame + done);
            history_.store(chunk.subspan(done * channels, taken.frames * channels),
                           first_frame + done, &e->level);
            done += taken.frames;
        }
        if (taken.at_end) {
            if (!e->started) {
                e->started = true;
                e->device_start = first_frame + done;
            }
            e->ended = true;
            continue;  // the next source follows without a gap
        }
        if (done < want) {
            // What was decoded at the old speed has all been played: the rest follows.
            if (auto next = e->decoder->next();
                switched > 0 || (next && next->follows && next->current_drained)) {
                continue;
            }
            break;  // nothing more decoded yet
        }
    }
    std::size_t filled = done;
    // Nor silence while the device is to render again what it holds.
    if (pad && !hold && writer_rerender_epoch_ == rerender_epoch_ && done < want) {
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(done * channels), chunk.end(), 0.0f);
        // A target not decoded that far yet: the old position still fades out, over silence.
        mix_crossfade_locked(lock, chunk.subspan(done * channels), first_frame + done);
        history_.store(chunk.subspan(done * channels), first_frame + done, nullptr);
        // Silence inside a source that is not decoded yet does not move its position.
        if (SinkEntry* e = current_writing_locked(lock); e != nullptr && e->started) {
            e->add_gap(first_frame + done, want - done);
        }
        filled = want;
    }
    next_frame_ = std::max(next_frame_, first_frame + filled);
    rendered_end_ = std::max(rendered_end_, next_frame_);
    const auto gains = std::span(gains_).first(filled);
    const auto volume = volume_ramp_.steady_over(first_frame, filled);
    const auto fade = fades_.steady_over(first_frame, filled);
    if (volume && fade) {
        std::fill(gains.begin(), gains.end(), *volume * *fade);
    } else {
        for (std::size_t f = 0; f < filled; ++f) {
            const std::uint64_t frame = first_frame + f;
            gains[f] = volume_ramp_.at(frame) * fades_.at(frame);
        }
    }
    history_.multiply_gains(gains, first_frame);
    lock.unlock();
    apply_gains(chunk.first(filled * channels), gains, channels);
    return filled;
}

void Sink::Impl::heard(std::uint64_t frame, bool discarded, std::uint64_t plays_to) noexcept {
    Lock lock(mutex_);
    assert(frame <= rendered_end_);
    caught_up_with_heard_locked(lock, frame);
    heard_frame_ = frame;
    const auto now = Clock::now();
    const std::uint64_t shown = estimated_frame_locked(lock, now);
    if (!discarded && frame + format_.sample_rate / 1000 < shown) {
        // Behind what the position has shown already: a device that stopped without
        // failing (a server that hangs) was taken to play on as far as its clock was
        // trusted. The position stands there until the device really gets further, rather
        // than going back.
        clock_ = DeviceClock{.frame = shown, .at = now, .running = false, .limit = shown};
    } else {
        const bool running = plays_to > frame;
        clock_ = DeviceClock{frame, now, running && !paused_.load(), plays_to};
    }
    if (discarded) {
        next_frame_ = frame;
        rendered_end_ = frame;
        fades_.discarded_from(frame);
        // What the device threw away of a crossfade is not rendered again with the old
        // position: the target goes on from where the decoder is.
        crossfade_frames_ = 0;
        for (SinkEntry& e : entries_) {
            // Rendered but never heard: those samples are gone, count from here.
            if (e.started && !e.finished && e.device_start >= frame) {
                e.forget_rendered();
            }
            e.cut_priors(frame);
        }
        switch_.cancel();
    }
    update_heard_locked(lock, Clock::now(), plays_to);
}

// A cut below frames the listener has heard meanwhile (a queued source dropped just as
// its first frames were played, before the writer said so) cannot take them back: what is
// rendered again starts after them.
void Sink::Impl::caught_up_with_heard_locked([[maybe_unused]] const Lock& lock,
                                             std::uint64_t frame) {
    assert(lock.owns_lock());
    next_frame_ = std::max(next_frame_, frame);
}

// The source being rendered goes over to its audio at the new speed at device frame `at`:
// its old frames from there on, which the device held (in the history) or its old buffer
// still has, fade out as the new ones fade in; those the device held are rendered anew.
void Sink::Impl::switch_speed_locked(const Lock& lock, std::uint64_t at) {
    SinkEntry* e = current_writing_locked(lock);
    auto next = e != nullptr ? e->decoder->next() : std::nullopt;
    if (!next) {
        return;
    }
    const std::size_t channels = format_.channels;
    std::span<float> old = switch_.old_audio();
    std::size_t held = 0;
    if (e->started && !next->follows) {
        if (at < next_frame_) {
            held = std::min<std::uint64_t>(next_frame_ - at, old.size() / channels);
            history_.copy(old.first(held * channels), at);
        }
        if (held * channels < old.size()) {
            held += e->decoder->take(old.subspan(held * channels), e->generation).frames;
        }
    }
    switch_.go_over(*e, *next, at, held);
    next_frame_ = std::min(next_frame_, at);
}

// Starts the requested changes at `frame`, the first one rendered since the device dropped
// what it held, i.e. about where the listener is: each from the gain reached there.
void Sink::Impl::anchor_locked(const Lock& lock, std::uint64_t frame) {
    if (!anchor_pending_) {
        return;
    }
    anchor_pending_ = false;
    if (std::exchange(crossfade_pending_, false)) {
        start_crossfade_locked(lock, frame);
    }
    fades_.anchor(frame, fade_frames_, next_frame_, paused_.load());
    if (volume_pending_) {
        volume_ramp_.move_to(volume_.load(), frame, fade_frames_);
        volume_pending_ = false;
    }
    if (gains_pending_) {
        anchor_gains_locked(lock, frame);
        gains_pending_ = false;
    }
}

// A source with frames rendered before `frame` ramps to its new gain; the others have it
// from their first sample. What the device held of them is rendered again with it.
void Sink::Impl::anchor_gains_locked([[maybe_unused]] const Lock& lock, std::uint64_t frame) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        SinkEntry& e = *it;
        if (!e.gain_pending) {
            continue;
        }
        e.gain_pending = false;
        if (e.started && frame > e.device_start) {
            e.level.move_to(e.gain_target, frame, fade_frames_);
        } else {
            e.level = Ramp::steady(e.gain_target);
        }
        if (!e.started) {
            continue;
        }
        auto next = std::next(it);
        const std::uint64_t end =
            next != entries_.end() && next->started ? next->device_start : next_frame_;
        for (std::uint64_t f = std::max(frame, e.device_start); f < end; ++f) {
            history_.set_gain(f, e.level.at(f));
        }
    }
}

// A seek's crossfade from device frame `frame`: what the device held of the old position from
// there on (a fade's length at most) is kept aside, and the target is rendered from `frame`
// with it mixed in (mix_crossfade_locked()). Overlapping the two within one fade, rather than a
// fade-out followed by a fade-in, has the target heard a fade's length sooner.
void Sink::Impl::start_crossfade_locked([[maybe_unused]] const Lock& lock, std::uint64_t frame) {
    assert(lock.owns_lock() && frame <= next_frame_);
    const std::size_t channels = format_.channels;
    const std::size_t held = std::min<std::uint64_t>(fade_frames_, next_frame_ - frame);
    history_.copy(std::span(crossfade_old_).first(held * channels), frame);
    crossfade_start_ = frame;
    crossfade_frames_ = held;
    next_frame_ = frame;
}

// Mixes the old position of a crossfade into the target's pre-gain samples `chunk`, which start
// at device frame `first`: equal power (the old at cos, the target at sin), as the device moves
// do, so that two uncorrelated signals keep their loudness through it. The old frames are mixed
// at the target's normalisation gain: both are the same source's.
void Sink::Impl::mix_crossfade_locked([[maybe_unused]] const Lock& lock, std::span<float> chunk,
                                      std::uint64_t first) {
    assert(lock.owns_lock());
    const std::size_t channels = format_.channels;
    const std::uint64_t end = crossfade_start_ + crossfade_frames_;
    const std::uint64_t last = first + chunk.size() / channels;
    if (crossfade_frames_ == 0 || first >= end || last <= crossfade_start_) {
        return;
    }
    const double length = static_cast<double>(crossfade_frames_);
    for (std::uint64_t f = std::max(first, crossfade_start_); f < std::min(last, end); ++f) {
        const std::uint64_t i = f - crossfade_start_;
        // The angle follows a raised cosine, so that neither gain has a corner at either end: a
        // corner is heard as a click on a steady tone.
        const double p = (static_cast<double>(i) + 0.5) / length;
        const double t = (0.5 - 0.5 * std::cos(std::numbers::pi * p)) * std::numbers::pi / 2;
        const auto in = static_cast<float>(std::sin(t));
        const auto out = static_cast<float>(std::cos(t));
        float* sample = chunk.data() + (f - first) * channels;
        const float* old = crossfade_old_.data() + i * channels;
        for (std::size_t c = 0; c < channels; ++c) {
            sample[c] = sample[c] * in + old[c] * out;
        }
    }
    if (last >= end) {
        crossfade_frames_ = 0;  // rendered to its end; the history holds the mix
    }
}

// Frames from `frame` on that may be rendered: while paused, only the rest of the fade-out
// (and of a tail).
std::uint64_t Sink::Impl::frames_until_pause_locked([[maybe_unused]] const Lock& lock,
                                                    std::uint64_t frame) const {
    return paused_.load() ? fades_.frames_until_pause(frame) : ~std::uint64_t{0};
}

}  // namespace kavro::audio
