#include "audio/sink.hpp"

#include "audio/decode_ahead.hpp"
#include "audio/gain_stage.hpp"
#include "audio/heard_clock.hpp"
#include "audio/render_history.hpp"
#include "audio/sink_entry.hpp"
#include "audio/sink_fades.hpp"
#include "audio/sink_test_access.hpp"
#include "audio/speed_switch.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <list>
#include <mutex>
#include <vector>

namespace kavro::audio {
namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;
using Tail = SinkFades::Tail;

}  // namespace

class Sink::Impl final : public output::Renderer {
  public:
    Impl(output::OutputDevice& device, SinkOptions options)
        : format_(device.format()),
          options_(options),
          device_(device),
          wake_(std::make_shared<WakeTarget>(&device)),
          threads_(std::make_shared<DecodeThreads>()),
          fade_frames_(std::min<std::uint64_t>(
              static_cast<std::uint64_t>(options.fade.count()) * format_.sample_rate / 1000,
              format_.buffer_frames)),
          history_(format_.buffer_frames, format_.channels),
          gains_(history_.capacity(), 1.0f),
          switch_(fade_frames_, format_.channels, format_.sample_rate) {}

    ~Impl() override {
        // The writer has stopped; decode threads still running find nobody to wake.
        wake_->detach();
        std::list<SinkEntry> entries;
        {
            Lock lock(mutex_);
            entries.swap(entries_);
        }
        entries.clear();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(end_by_ - Clock::now(), Clock::duration::zero()));
        if (!threads_->wait_all(std::min(options_.decoder_exit_timeout, left))) {
            log::player().warn("A decoder is still inside its source; leaving it behind");
        }
    }

    // --- writer thread ---

    output::Controls controls() noexcept override {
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

    std::size_t render(std::span<float> chunk, std::uint64_t first_frame,
                       bool pad) noexcept override {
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
            if (writer_discard_epoch_ != discard_epoch_ ||
                writer_rerender_epoch_ != rerender_epoch_) {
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
            std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(done * channels), chunk.end(),
                      0.0f);
            history_.store(chunk.subspan(done * channels), first_frame + done, nullptr);
            // Silence inside a source that is not decoded yet does not move its position.
            if (SinkEntry* e = current_writing_locked(lock); e != nullptr && e->started) {
                e->add_gap(first_frame + done, want - done);
            }
            filled = want;
        }
        next_frame_ = std::max(next_frame_, first_frame + filled);
        rendered_end_ = std::max(rendered_end_, next_frame_);
        for (std::size_t f = 0; f < filled; ++f) {
            const std::uint64_t frame = first_frame + f;
            gains_[f] = volume_ramp_.at(frame) * fades_.at(frame) * history_.gain(frame);
        }
        lock.unlock();
        apply_gains(chunk.first(filled * channels), std::span(gains_).first(filled), channels);
        return filled;
    }

    void heard(std::uint64_t frame, bool discarded, std::uint64_t plays_to) noexcept override {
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
    void caught_up_with_heard_locked([[maybe_unused]] const Lock& lock, std::uint64_t frame) {
        assert(lock.owns_lock());
        next_frame_ = std::max(next_frame_, frame);
    }

    // --- owning thread ---

    void append(std::unique_ptr<Source> source, Duration start, std::uint64_t id, float gain) {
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

    void clear() { drop_all(true); }

    void drop_queued() {
        std::list<SinkEntry> dropped;
        {
            Lock lock(mutex_);
            auto first =
                std::ranges::find_if(entries_, [](const SinkEntry& e) { return !e.finished; });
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

    void stop() { drop_all(false); }

    void pause() {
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

    void play() {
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

    bool is_paused() const { return paused_.load(); }

    void set_volume(float volume) {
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

    float volume() const { return volume_.load(); }

    void set_gain(std::uint64_t id, float gain) {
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

    std::size_t len() const { return count_.load(); }

    float speed() const { return speed_.load(); }

    void set_speed(float speed) {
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
                    const Duration at =
                        e.started ? e.position_at(heard, format_.sample_rate) : e.base;
                    e.decoder->set_speed(speed, e.generation, at, false);
                    continue;
                }
                // Decoded again from a point not heard yet, and gone over to without a break:
                // on a device that takes back what it holds, from about where the listener is;
                // on any other, after what it holds.
                const std::uint64_t from =
                    &e == playing && fade_out_on_drop() ? heard : next_frame_;
                e.decoder->set_speed(speed, e.generation, e.position_at(from, format_.sample_rate),
                                     true);
            }
        }
        device_.wake();
    }

    Duration position() const { return heard().position; }

    Heard heard() const {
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

    bool seek(Duration target) {
        Lock lock(mutex_);
        SinkEntry* e = current_locked(lock);
        if (e == nullptr) {
            return false;
        }
        e->decoder->post_seek(target);
        return true;
    }

    std::optional<SeekAnswer> take_seek_answer() {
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

    std::expected<void, SeekError> try_seek(Duration target) {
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

    bool wait_decoded(std::chrono::milliseconds timeout) const {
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

  private:
    // A speed change may have the device render again from where the listener is: the device
    // takes back what it holds without a break, the entry is the one heard, and no fade or tail
    // is under way that the re-render would cut short.
    bool may_rerender_locked(const Lock& lock, const SinkEntry& e) {
        return fade_out_on_drop() && &e == current_locked(lock) && !paused_.load() &&
               !fades_.tail_on() && !anchor_pending_ &&
               next_frame_ > heard_frame_ + format_.chunk_frames();
    }

    // Audio at a new speed has come for the source being heard, on a device that renders again
    // without a break: the device takes back what it holds, and the writer goes over to it
    // where it renders again. Asked here, on the owner's thread, as a volume change is: the
    // device then takes back all it can.
    void arm_speed_switch_locked(const Lock& lock) {
        SinkEntry* e = current_writing_locked(lock);
        if (switch_epoch_ || e == nullptr || !may_rerender_locked(lock, *e)) {
            return;
        }
        // About where the device will render again: a little after what is heard now.
        const std::uint64_t at =
            estimated_frame_locked(lock, Clock::now()) + 4 * format_.chunk_frames();
        auto next = e->decoder->next();
        if (next && switch_.plan(*e, *next, std::min(at, next_frame_), true) ==
                        SpeedSwitch::Step::Rerender) {
            ++rerender_epoch_;
            switch_epoch_ = rerender_epoch_;
            device_.wake();
        }
    }

    // The source being rendered goes over to its audio at the new speed at device frame `at`:
    // its old frames from there on, which the device held (in the history) or its old buffer
    // still has, fade out as the new ones fade in; those the device held are rendered anew.
    void switch_speed_locked(const Lock& lock, std::uint64_t at) {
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

    // Sets the pause flag; returns the one it had. Only here, under the lock, so the writer
    // reads it consistent with the fade and tail state it goes with.
    bool set_paused_locked([[maybe_unused]] const Lock& lock, bool paused) {
        assert(lock.owns_lock());
        return paused_.exchange(paused);
    }

    // Whether cutting now would be heard: fades are on, and the playing source has been
    // rendered and is not faded out already.
    bool audible_locked(const Lock& lock) {
        if (fade_frames_ == 0 || (paused_.load() && !fades_.pause_fading)) {
            return false;
        }
        const SinkEntry* e = current_locked(lock);
        return e != nullptr && e->started;
    }

    // A gain change for the writer to start at the first frame it renders next: with
    // `rerender`, once the device has dropped what it holds (see anchor_locked()).
    void request_anchor_locked([[maybe_unused]] const Lock& lock, bool& what,
                               bool rerender = true) {
        assert(lock.owns_lock());
        what = true;
        anchor_pending_ = true;
        if (rerender) {
            ++rerender_epoch_;
        }
    }

    // Starts the requested changes at `frame`, the first one rendered since the device dropped
    // what it held, i.e. about where the listener is: each from the gain reached there.
    void anchor_locked(const Lock& lock, std::uint64_t frame) {
        if (!anchor_pending_) {
            return;
        }
        anchor_pending_ = false;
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
    void anchor_gains_locked([[maybe_unused]] const Lock& lock, std::uint64_t frame) {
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

    // Frames from `frame` on that may be rendered: while paused, only the rest of the fade-out
    // (and of a tail).
    std::uint64_t frames_until_pause_locked([[maybe_unused]] const Lock& lock,
                                            std::uint64_t frame) const {
        return paused_.load() ? fades_.frames_until_pause(frame) : ~std::uint64_t{0};
    }

    // The playing source: the first one not yet heard to its end.
    SinkEntry* current_locked(const Lock& lock) {
        return first_locked(lock, [](const SinkEntry& e) { return !e.finished; });
    }

    // The source whose samples are being rendered: the first one not rendered to its end.
    SinkEntry* current_writing_locked(const Lock& lock) {
        return first_locked(lock, [](const SinkEntry& e) { return !e.ended; });
    }

    template <typename Pred>
    SinkEntry* first_locked([[maybe_unused]] const Lock& lock, Pred pred) {
        assert(lock.owns_lock());
        auto it = std::ranges::find_if(entries_, pred);
        return it == entries_.end() ? nullptr : &*it;
    }

    // Follows a seek of the entry's decoder: its counters start again, and what the device
    // still holds of it must go.
    void adopt_generation_locked([[maybe_unused]] const Lock& lock, SinkEntry& e) {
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
                // The old position fades out of what the device holds; the target follows.
                fades_.pending_tail = Tail::Seek;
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
    void restart_rendered_after_locked([[maybe_unused]] const Lock& lock, const SinkEntry& e) {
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

    // Removes every entry; the device drops what it still holds of them. With `pause`, the
    // pause flag is set in the same turn of the lock, so the writer never sees the queue gone
    // and playing.
    void drop_all(bool pause) {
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

    void reap_locked([[maybe_unused]] const Lock& lock, std::list<SinkEntry>& reaped) {
        assert(lock.owns_lock());
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            if (it->finished) {
                reaped.splice(reaped.end(), entries_, it);
            }
            it = next;
        }
    }

    // Entries whose last frame has been heard leave the queue; the first one left is playing.
    void update_heard_locked([[maybe_unused]] const Lock& lock, Clock::time_point now,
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
    std::uint64_t extrapolated_locked([[maybe_unused]] const Lock& lock,
                                      Clock::time_point now) const {
        assert(lock.owns_lock());
        return snapshot_.heard_at(now, format_.sample_rate);
    }

    // The device frame being heard now, never past what was rendered.
    std::uint64_t estimated_frame_locked([[maybe_unused]] const Lock& lock,
                                         Clock::time_point now) const {
        assert(lock.owns_lock());
        return clock_.frame_at(now, format_.sample_rate, next_frame_);
    }

    const output::StreamFormat format_;
    const SinkOptions options_;
    output::OutputDevice& device_;
    const std::shared_ptr<WakeTarget> wake_;
    const std::shared_ptr<DecodeThreads> threads_;

    // Readable without the lock (is_paused(), volume()); written only under mutex_, paused_ by
    // set_paused_locked(), so that the writer sees them consistent with the rest.
    std::atomic<bool> paused_{false};
    std::atomic<float> volume_{1.0f};  // the target; volume_ramp_ is what is rendered
    // Pause, stop and the old position of a seek fade out of what the device held where it
    // renders again without a break; else they cut, and only what follows fades in. Asked at
    // every control, since a move may go to another output's device.
    bool fade_out_on_drop() const { return device_.abilities().takes_back; }
    const std::uint64_t fade_frames_;
    std::atomic<std::size_t> count_{0};

    // The playback speed: of every source queued from now on, and of those queued already
    // from their next frames (set_speed()). Written under mutex_.
    std::atomic<float> speed_{1.0f};

    mutable std::mutex mutex_;
    // Guarded by mutex_. Grows only by append(), one per play command; the player clears the
    // sink before each, and finished entries are reaped at the next append.
    std::list<SinkEntry> entries_;
    std::uint64_t discard_epoch_ = 0;
    std::uint64_t writer_discard_epoch_ = 0;  // the epoch the writer last saw
    bool discard_was_seek_ = false;           // see output::Controls::discard_was_seek
    std::uint64_t rerender_epoch_ = 0;
    std::uint64_t writer_rerender_epoch_ = 0;  // the epoch the writer last saw
    HeardSnapshot snapshot_;
    // The gain stage (see the header), on the device timeline. Changes asked for by the owner
    // wait in the *_pending_ flags for the writer's next render after the device dropped what
    // it held (anchor_pending_: any of them).
    Ramp volume_ramp_;
    bool anchor_pending_ = false;
    bool volume_pending_ = false;
    bool gains_pending_ = false;
    SinkFades fades_;
    // Device frame numbers: everything before heard_frame_ was heard; next_frame_ is the next
    // one to render. The samples from heard_frame_ on are kept in history_ (pre-volume), whose
    // size is the device buffer, for the device to ask again.
    std::uint64_t heard_frame_ = 0;
    std::uint64_t next_frame_ = 0;
    // One past the last frame the device was given; only a discard takes it back.
    std::uint64_t rendered_end_ = 0;
    DeviceClock clock_;
    RenderHistory history_;
    std::vector<float> gains_;  // the writer's scratch: one chunk's gains
    // The going over to audio at a new speed; switch_epoch_: the re-render asked for it.
    SpeedSwitch switch_;
    std::optional<std::uint64_t> switch_epoch_;

    friend class Sink;
    bool device_started_ = false;
    // When the end's waits give up at the latest (see Sink::close()).
    Clock::time_point end_by_ = Clock::time_point::max();
};

std::expected<std::unique_ptr<Sink>, output::OutputError> Sink::create(output::OutputDevice& device,
                                                                       SinkOptions options) {
    auto impl = std::make_unique<Impl>(device, options);
    if (auto started = device.start(*impl); !started) {
        return std::unexpected(started.error());
    }
    impl->device_started_ = true;
    return std::make_unique<Sink>(Key{}, std::move(impl));
}

Sink::Sink(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Sink::~Sink() {
    close(Clock::time_point::max());
}

void Sink::close(Clock::time_point deadline) {
    if (!impl_) {
        return;
    }
    // Decode threads may outlive the sink, and the device does not outlive the sink's owner:
    // from here on their wakes go nowhere, whether the impl is destroyed or left behind.
    impl_->wake_->detach();
    // The writer thread ends first; then the sources are let go.
    if (impl_->device_started_ && !impl_->device_.stop_by(deadline)) {
        // A writer left behind in the device renders from us again once the device lets it go:
        // its renderer stays alive (a stuck device at exit is the one case, so this is bounded).
        (void)impl_.release();
        return;
    }
    impl_->end_by_ = deadline;
    impl_.reset();
}

void Sink::append(std::unique_ptr<Source> source, Duration start, std::uint64_t id, float gain) {
    if (source) {
        impl_->append(std::move(source), start, id, gain);
    }
}
void Sink::set_gain(std::uint64_t id, float gain) {
    impl_->set_gain(id, gain);
}
void Sink::drop_queued() {
    impl_->drop_queued();
}
bool Sink::seek(Duration position) {
    return impl_->seek(position);
}
std::optional<SeekAnswer> Sink::take_seek_answer() {
    return impl_->take_seek_answer();
}
Heard Sink::heard() const {
    return impl_->heard();
}
void Sink::clear() {
    impl_->clear();
}
void Sink::stop() {
    impl_->stop();
}
void Sink::pause() {
    impl_->pause();
}
void Sink::play() {
    impl_->play();
}
bool Sink::is_paused() const {
    return impl_->is_paused();
}
void Sink::set_volume(float volume) {
    impl_->set_volume(volume);
}
float Sink::volume() const {
    return impl_->volume();
}
float Sink::speed() const {
    return impl_->speed();
}
void Sink::set_speed(float speed) {
    impl_->set_speed(speed);
}
std::size_t Sink::len() const {
    return impl_->len();
}
Duration Sink::position() const {
    return impl_->position();
}
std::expected<void, SeekError> SinkTestAccess::seek_and_wait(Sink& sink, Duration position) {
    return sink.impl_->try_seek(position);
}
bool SinkTestAccess::wait_decoded(const Sink& sink, std::chrono::milliseconds timeout) {
    return sink.impl_->wait_decoded(timeout);
}

}  // namespace kavro::audio
