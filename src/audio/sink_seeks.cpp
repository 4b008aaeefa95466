// The sink's seeks: posting one to the playing source's decode thread and taking its answer, the
// blocking seek and wait of tests, and what follows a decoder's new generation (after a seek, a
// restart or a speed change): counters from zero, the device's audio dropped or faded out. Also
// the arming of a speed switch by re-render, asked when an answer is taken. On the owning thread,
// but for adopt_generation_locked() and may_rerender_locked(), which the writer calls too.
#include "audio/sink_impl.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

namespace kavro::audio {

bool Sink::Impl::seek(Duration target) {
    Lock lock(mutex_);
    SinkEntry* e = current_locked(lock);
    if (e == nullptr) {
        return false;
    }
    e->decoder->post_seek(target);
    return true;
}

std::optional<SeekAnswer> Sink::Impl::take_seek_answer() {
    Lock lock(mutex_);
    arm_speed_switch_locked(lock);
    for (SinkEntry& e : entries_) {
        auto answer = e.decoder->take_answer();
        if (!answer) {
            continue;
        }
        const bool start = e.start_posted && answer->seek == 1;
        if (answer->result) {
            adopt_generation_locked(lock, e);
            restart_rendered_after_locked(lock, e);
        } else if (start && e.generation == ~std::uint64_t{0}) {
            e.base = Duration{};  // it plays from its start instead
        }
        lock.unlock();
        device_.wake();
        return SeekAnswer{e.id, answer->target, start, std::move(answer->result)};
    }
    return std::nullopt;
}

std::expected<void, SeekError> Sink::Impl::try_seek(Duration target) {
    DecodeAhead* decoder = nullptr;
    {
        Lock lock(mutex_);
        if (SinkEntry* e = current_locked(lock)) {
            decoder = e->decoder.get();
        }
    }
    if (decoder == nullptr) {
        return {};
    }
    // Only this thread removes entries, so the decoder outlives the wait.
    auto result = decoder->seek(target, options_.seek_timeout);
    if (!result) {
        return result;
    }
    {
        Lock lock(mutex_);
        for (SinkEntry& e : entries_) {
            if (e.decoder.get() == decoder) {
                adopt_generation_locked(lock, e);
                break;
            }
        }
    }
    device_.wake();
    return result;
}

bool Sink::Impl::wait_decoded(std::chrono::milliseconds timeout) const {
    std::vector<DecodeAhead*> decoders;
    {
        Lock lock(mutex_);
        for (const SinkEntry& e : entries_) {
            decoders.push_back(e.decoder.get());
        }
    }
    const auto deadline = Clock::now() + timeout;
    return std::ranges::all_of(decoders, [&](DecodeAhead* d) {
        return d->wait_full(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero())));
    });
}

// A speed change may have the device render again from where the listener is: the device
// takes back what it holds without a break, the entry is the one heard, and no fade or tail
// is under way that the re-render would cut short.
bool Sink::Impl::may_rerender_locked(const Lock& lock, const SinkEntry& e) {
    return fade_out_on_drop() && &e == current_locked(lock) && !paused_.load() &&
           !fades_.tail_on() && !anchor_pending_ && crossfade_frames_ == 0 &&
           next_frame_ > heard_frame_ + format_.chunk_frames();
}

// Audio at a new speed has come for the source being heard, on a device that renders again
// without a break: the device takes back what it holds, and the writer goes over to it
// where it renders again. Asked here, on the owner's thread, as a volume change is: the
// device then takes back all it can.
void Sink::Impl::arm_speed_switch_locked(const Lock& lock) {
    SinkEntry* e = current_writing_locked(lock);
    if (switch_epoch_ || e == nullptr || !may_rerender_locked(lock, *e)) {
        return;
    }
    // About where the device will render again: a little after what is heard now.
    const std::uint64_t at =
        estimated_frame_locked(lock, Clock::now()) + 4 * format_.chunk_frames();
    auto next = e->decoder->next();
    if (next &&
        switch_.plan(*e, *next, std::min(at, next_frame_), true) == SpeedSwitch::Step::Rerender) {
        ++rerender_epoch_;
        switch_epoch_ = rerender_epoch_;
        device_.wake();
    }
}

// Follows a seek of the entry's decoder: its counters start again, and what the device
// still holds of it must go.
void Sink::Impl::adopt_generation_locked([[maybe_unused]] const Lock& lock, SinkEntry& e) {
    assert(lock.owns_lock());
    const auto g = e.decoder->current();
    if (g.id == e.generation) {
        return;
    }
    // Nothing of a restarted source is left anywhere either.
    const bool first = e.generation == ~std::uint64_t{0} || e.restarting;
    const bool had_audio = e.started || e.frames > 0;
    e.generation = g.id;
    e.restarting = false;
    e.base = g.base;
    e.speed = g.speed;
    e.timing = g.timing;
    e.forget_rendered();
    e.prior_count = 0;
    e.least = Duration{};
    switch_.forget(e);
    // A source's first samples follow whatever the device holds (the join to a queued
    // one); only a seek makes what it holds wrong, or silence rendered while it waited.
    if (!first &&
        (had_audio || (&e == current_writing_locked(lock) && next_frame_ > heard_frame_))) {
        const bool fades =
            had_audio && !paused_.load() && &e == current_locked(lock) && fade_frames_ > 0;
        if (fades && fade_out_on_drop()) {
            // The old position crossfades into the target, from about where the listener is.
            crossfade_pending_ = true;
            anchor_pending_ = true;
            ++rerender_epoch_;
        } else {
            ++discard_epoch_;
            discard_was_seek_ = true;
            if (fades) {
                fades_.fade = Ramp::steady(0.0f);  // cut; the target fades in
                fades_.fade_pending = true;
                anchor_pending_ = true;
            } else if (had_audio && paused_.load() && fade_frames_ > 0) {
                fades_.target_fades_in = true;  // at play(), from a device that holds nothing
            }
        }
    }
    if (&e == current_locked(lock)) {
        snapshot_ = HeardSnapshot{.base = g.base, .speed = g.speed};
    }
}

// The device drops what it holds after a seek of `e`, queued sources' first samples too
// once the join was rendered: those go back to their start.
void Sink::Impl::restart_rendered_after_locked([[maybe_unused]] const Lock& lock,
                                               const SinkEntry& e) {
    assert(lock.owns_lock());
    auto it = std::ranges::find_if(entries_, [&](const SinkEntry& x) { return &x == &e; });
    for (++it; it != entries_.end(); ++it) {
        if (it->started || it->frames > 0 || it->ended) {
            it->decoder->post_seek(it->base);
            it->restarting = true;
            it->forget_rendered();
        }
    }
}

}  // namespace kavro::audio
