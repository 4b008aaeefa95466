// The sink's controls, on the owning thread (the player thread): queueing and dropping sources,
// stop, pause and play, volume, a source's gain, and the speed. None waits: each changes the
// shared state under the lock, leaves what the writer has to start (a discard, a re-render, an
// anchored ramp) in its epochs and pending flags, and wakes the device.
#include "audio/sink_impl.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro::audio {

void Sink::Impl::append(std::unique_ptr<Source> source, Duration start, std::uint64_t id,
                        float gain) {
    const float speed = speed_.load();
    auto decoder = DecodeAhead::start(std::move(source), format_, wake_, threads_, start,
                                      options_.seek_answered, speed);
    std::list<SinkEntry> node;
    node.push_back(SinkEntry{});
    node.back().decoder = std::move(decoder);
    node.back().id = id;
    node.back().start_posted = !start.is_zero();
    // Where it will stand once the decoder has landed: a host asking meanwhile hears of
    // the offset it asked for, not of the file's start. A start that fails puts it back.
    node.back().base = start;
    node.back().speed = speed;
    node.back().level = Ramp::steady(gain);
    node.back().gain_target = gain;
    std::list<SinkEntry> reaped;
    {
        Lock lock(mutex_);
        reap_locked(lock, reaped);
        entries_.splice(entries_.end(), node);
        count_.fetch_add(1);
    }
    device_.wake();
}

void Sink::Impl::drop_queued() {
    std::list<SinkEntry> dropped;
    {
        Lock lock(mutex_);
        auto first = std::ranges::find_if(entries_, [](const SinkEntry& e) { return !e.finished; });
        if (first == entries_.end()) {
            return;
        }
        std::optional<std::uint64_t> cut;
        for (auto it = std::next(first); it != entries_.end(); ++it) {
            if (it->started) {
                cut = std::min(cut.value_or(it->device_start), it->device_start);
            }
        }
        dropped.splice(dropped.end(), entries_, std::next(first), entries_.end());
        for (const SinkEntry& e : dropped) {
            switch_.forget(e);
        }
        count_.fetch_sub(dropped.size());
        if (cut) {
            // Rendered already: the device plays from the sink's copy again, up to the cut.
            next_frame_ = std::max(heard_frame_, *cut);
            ++rerender_epoch_;
        }
    }
    device_.wake();
}

void Sink::Impl::pause() {
    {
        Lock lock(mutex_);
        // Already paused: the position stands and the writer knows; waking it would only
        // cost a turn of the device thread for every repeated pause.
        if (paused_.load())
            return;
        // On a device that cannot render again without a break, the pause cuts and play()
        // goes on with what the device held, as without a fade: fading in would mean
        // rendering it again, and hearing again what the sound server had already played.
        if (audible_locked(lock) && fade_out_on_drop()) {
            // Fades out from where the listener is; the device pauses once that was heard,
            // and the position moves on with the faded samples until then.
            set_paused_locked(lock, true);
            fades_.pause_fading = true;
            fades_.pause_faded = true;
            request_anchor_locked(lock, fades_.fade_pending);
            lock.unlock();
            device_.wake();
            return;
        }
        // The position stands where it is now; the writer refines it once the device holds.
        const auto now = Clock::now();
        snapshot_.heard = extrapolated_locked(lock, now);
        snapshot_.running = false;
        clock_ = DeviceClock{.frame = estimated_frame_locked(lock, now)};
        set_paused_locked(lock, true);
    }
    device_.wake();
}

void Sink::Impl::play() {
    {
        Lock lock(mutex_);
        if (!set_paused_locked(lock, false)) {
            return;
        }
        switch (fades_.resume()) {
            case SinkFades::Resume::FadeIn:
                request_anchor_locked(lock, fades_.fade_pending);
                break;
            case SinkFades::Resume::TargetFadesIn:
                request_anchor_locked(lock, fades_.fade_pending, false);
                break;
            case SinkFades::Resume::AtOnce:
                break;
        }
    }
    device_.wake();
}

void Sink::Impl::set_volume(float volume) {
    {
        Lock lock(mutex_);
        volume_.store(volume);
        // Ramps from about where the listener is, on a device that renders again without a
        // break. On any other, from the first frame not given to the device yet: having it
        // drop what it holds would cost a gap and a click (a device behind a sound server's
        // ALSA plugin starts a new stream after a drop, 30 to 50 ms of silence after the
        // old one was cut off). With nothing to hear, or without fades (the old hard step),
        // at once.
        if (audible_locked(lock)) {
            request_anchor_locked(lock, volume_pending_, fade_out_on_drop());
        } else {
            volume_ramp_ = Ramp::steady(volume);
            volume_pending_ = false;
            ++rerender_epoch_;
        }
    }
    device_.wake();
}

void Sink::Impl::set_gain(std::uint64_t id, float gain) {
    {
        Lock lock(mutex_);
        auto it = std::ranges::find_if(
            entries_, [id](const SinkEntry& e) { return e.id == id && !e.finished; });
        if (it == entries_.end()) {
            return;
        }
        it->gain_target = gain;
        it->gain_pending = true;
        // One not rendered yet has it from its first sample. One rendered ramps as a volume
        // does: on a device that renders again without a break, from about where the
        // listener is (a source whose first samples are still in the device, a join not
        // heard yet, has them rendered again with it); on any other, from the first frame
        // not given to the device yet.
        const bool again = fade_frames_ == 0 || fade_out_on_drop();
        request_anchor_locked(lock, gains_pending_, it->started && again);
    }
    device_.wake();
}

void Sink::Impl::set_speed(float speed) {
    {
        Lock lock(mutex_);
        if (speed_.exchange(speed) == speed) {
            return;
        }
        const std::uint64_t heard = estimated_frame_locked(lock, Clock::now());
        const bool paused = paused_.load() && !fades_.pause_fading;
        const SinkEntry* playing = current_locked(lock);
        for (SinkEntry& e : entries_) {
            if (e.finished || e.ended) {
                continue;  // all of it is rendered: it plays out as it is
            }
            if (!e.started || paused) {
                // Nothing of it to go on from: it is decoded again from where it stands,
                // as after a seek (one while paused fades the target in at play()).
                const Duration at = e.started ? e.position_at(heard, format_.sample_rate) : e.base;
                e.decoder->set_speed(speed, e.generation, at, false);
                continue;
            }
            // Decoded again from a point not heard yet, and gone over to without a break:
            // on a device that takes back what it holds, from about where the listener is;
            // on any other, after what it holds.
            const std::uint64_t from = &e == playing && fade_out_on_drop() ? heard : next_frame_;
            e.decoder->set_speed(speed, e.generation, e.position_at(from, format_.sample_rate),
                                 true);
        }
    }
    device_.wake();
}

// Sets the pause flag; returns the one it had. Only here, under the lock, so the writer
// reads it consistent with the fade and tail state it goes with.
bool Sink::Impl::set_paused_locked([[maybe_unused]] const Lock& lock, bool paused) {
    assert(lock.owns_lock());
    return paused_.exchange(paused);
}

// Whether cutting now would be heard: fades are on, and the playing source has been
// rendered and is not faded out already.
bool Sink::Impl::audible_locked(const Lock& lock) {
    if (fade_frames_ == 0 || (paused_.load() && !fades_.pause_fading)) {
        return false;
    }
    const SinkEntry* e = current_locked(lock);
    return e != nullptr && e->started;
}

// A gain change for the writer to start at the first frame it renders next: with
// `rerender`, once the device has dropped what it holds (see anchor_locked()).
void Sink::Impl::request_anchor_locked([[maybe_unused]] const Lock& lock, bool& what,
                                       bool rerender) {
    assert(lock.owns_lock());
    what = true;
    anchor_pending_ = true;
    if (rerender) {
        ++rerender_epoch_;
    }
}

// Removes every entry; the device drops what it still holds of them. With `pause`, the
// pause flag is set in the same turn of the lock, so the writer never sees the queue gone
// and playing.
void Sink::Impl::drop_all(bool pause) {
    std::list<SinkEntry> dropped;
    {
        Lock lock(mutex_);
        const bool audible = audible_locked(lock);
        const bool tail_on = fades_.tail_on();
        dropped.swap(entries_);
        count_.store(0);
        switch_.cancel();
        snapshot_ = HeardSnapshot{};
        clock_.running = false;
        // A pause fading out now fades with the tail; a source appended later is not one
        // to fade in again.
        fades_.dropped();
        if (audible && fade_out_on_drop()) {
            // What the device holds fades out; anything appended later follows it.
            fades_.pending_tail = Tail::Stop;
            anchor_pending_ = true;
            ++rerender_epoch_;
        } else if (!tail_on) {
            ++discard_epoch_;
            discard_was_seek_ = false;
        }
        if (pause) {
            set_paused_locked(lock, true);
        }
    }
    device_.wake();
    // The decode threads end on their own; destroying the handles never waits.
}

void Sink::Impl::reap_locked([[maybe_unused]] const Lock& lock, std::list<SinkEntry>& reaped) {
    assert(lock.owns_lock());
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->finished) {
            reaped.splice(reaped.end(), entries_, it);
        }
        it = next;
    }
}

}  // namespace kavro::audio
