#include "audio/sink.hpp"

#include "audio/decode_ahead.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <list>
#include <mutex>
#include <vector>

namespace kavro::audio {
namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

// One queued source. The owner creates and destroys entries; the writer only updates the
// counters below, under the sink's lock.
struct Entry {
    std::unique_ptr<DecodeAhead> decoder;
    std::uint64_t id = 0;       // the owner's name for it
    float gain = 1.0f;          // its own linear gain, applied as its samples are taken
    bool start_posted = false;  // a start offset was posted as the decoder's first seek
    // What was rendered of it was thrown away: its decoder goes back to `base`, and nothing of
    // the generation it had is taken meanwhile.
    bool restarting = false;
    // The generation of decoded samples being played, and where it starts in the source.
    std::uint64_t generation = ~std::uint64_t{0};
    Duration base{};
    // Device frame number of the generation's first rendered frame, valid once started.
    bool started = false;
    std::uint64_t device_start = 0;
    std::uint64_t frames = 0;  // frames of the generation rendered so far
    bool ended = false;        // all of them rendered
    bool finished = false;     // all of them heard: no longer queued

    // Silence rendered inside the generation while it had nothing decoded: device frames
    // [at, at + length) that are none of its own. Only gaps not yet heard to their end are
    // kept, oldest first; once heard they are folded into device_start. Without them the
    // position of a stalled source would move back by every top-up of silence.
    struct Gap {
        std::uint64_t at = 0;
        std::uint64_t length = 0;
    };
    std::array<Gap, 8> gaps{};
    std::size_t gap_count = 0;

    void add_gap(std::uint64_t at, std::uint64_t length) {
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

    void fold_heard_gaps(std::uint64_t heard_frame) {
        std::size_t folded = 0;
        while (folded < gap_count && heard_frame >= gaps[folded].at + gaps[folded].length) {
            device_start += gaps[folded].length;
            ++folded;
        }
        std::copy(gaps.begin() + static_cast<std::ptrdiff_t>(folded),
                  gaps.begin() + static_cast<std::ptrdiff_t>(gap_count), gaps.begin());
        gap_count -= folded;
    }

    // Frames of the generation heard once the device has played up to `heard_frame`.
    std::uint64_t heard_of(std::uint64_t heard_frame) const {
        if (!started || heard_frame <= device_start)
            return 0;
        std::uint64_t skipped = 0;
        for (std::size_t i = 0; i < gap_count && heard_frame > gaps[i].at; ++i)
            skipped += std::min(heard_frame, gaps[i].at + gaps[i].length) - gaps[i].at;
        return std::min(heard_frame - device_start - skipped, frames);
    }

    // Frames of the generation the device can play before it reaches the next gap.
    std::uint64_t playable() const {
        if (gap_count == 0)
            return frames;
        return std::min(frames, gaps[0].at > device_start ? gaps[0].at - device_start : 0);
    }
};

Duration add_frames(Duration base, std::uint64_t frames, std::uint32_t rate) {
    const std::uint64_t secs = frames / rate;
    const std::uint64_t nanos = (frames % rate) * Duration::nanos_per_sec / rate + base.nanos;
    return Duration{base.secs + secs + nanos / Duration::nanos_per_sec,
                    static_cast<std::uint32_t>(nanos % Duration::nanos_per_sec)};
}

void apply_gain(std::span<float> samples, float gain) {
    if (gain == 1.0f)
        return;
    for (float& sample : samples)
        sample *= gain;
}

void sanitise(std::span<float> samples, float volume) {
    // The last stage: whatever the sources and the volume produced, the device only ever sees
    // finite samples within full scale.
    for (float& sample : samples) {
        const float v = sample * volume;
        sample = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
    }
}

}  // namespace

class Sink::Impl final : public Renderer {
  public:
    Impl(OutputDevice& device, SinkOptions options)
        : format_(device.format()),
          options_(options),
          device_(device),
          wake_(std::make_shared<WakeTarget>(&device)),
          threads_(std::make_shared<DecodeThreads>()),
          history_(std::max<std::size_t>(format_.buffer_frames, 1) * format_.channels) {}

    ~Impl() override {
        // The writer has stopped; decode threads still running find nobody to wake.
        wake_->detach();
        std::list<Entry> entries;
        {
            Lock lock(mutex_);
            entries.swap(entries_);
        }
        entries.clear();
        if (!threads_->wait_all(options_.decoder_exit_timeout)) {
            log::player().warn("A decoder is still inside its source; leaving it behind");
        }
    }

    // --- writer thread ---

    Controls controls() noexcept override {
        Lock lock(mutex_);
        if (Entry* e = current_locked(lock)) {
            adopt_generation_locked(lock, *e);
        }
        writer_discard_epoch_ = discard_epoch_;
        const bool busy = current_locked(lock) != nullptr;
        return Controls{discard_epoch_, rerender_epoch_, paused_.load(), busy};
    }

    std::size_t render(std::span<float> chunk, std::uint64_t first_frame,
                       bool pad) noexcept override {
        Lock lock(mutex_);
        const std::size_t channels = format_.channels;
        const std::size_t want = chunk.size() / channels;
        assert(first_frame >= heard_frame_ && first_frame <= next_frame_);
        std::size_t done = 0;
        // Frames the device threw away without being asked: the same again, at today's volume.
        if (first_frame < next_frame_) {
            done = std::min<std::uint64_t>(next_frame_ - first_frame, want);
            copy_history_locked(lock, chunk.first(done * channels), first_frame);
        }
        // A discard the writer has not yet carried out: nothing new until it has.
        const bool hold = paused_.load() || writer_discard_epoch_ != discard_epoch_;
        while (!hold && done < want) {
            Entry* e = current_writing_locked(lock);
            if (e == nullptr) {
                break;
            }
            adopt_generation_locked(lock, *e);
            if (writer_discard_epoch_ != discard_epoch_) {
                break;  // the adopted seek needs a discard first
            }
            if (e->restarting) {
                break;  // back to its start first
            }
            auto taken = e->decoder->take(chunk.subspan(done * channels), e->generation);
            if (taken.stale) {
                continue;  // a seek landed meanwhile: adopt it
            }
            if (taken.frames > 0) {
                if (!e->started) {
                    e->started = true;
                    e->device_start = first_frame + done;
                }
                e->frames += taken.frames;
                apply_gain(chunk.subspan(done * channels, taken.frames * channels), e->gain);
                store_history_locked(lock, chunk.subspan(done * channels, taken.frames * channels),
                                     first_frame + done);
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
                break;  // nothing more decoded yet
            }
        }
        std::size_t filled = done;
        if (pad && !hold && done < want) {
            std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(done * channels), chunk.end(),
                      0.0f);
            store_history_locked(lock, chunk.subspan(done * channels), first_frame + done);
            // Silence inside a source that is not decoded yet does not move its position.
            if (Entry* e = current_writing_locked(lock); e != nullptr && e->started) {
                e->add_gap(first_frame + done, want - done);
            }
            filled = want;
        }
        next_frame_ = std::max(next_frame_, first_frame + filled);
        const float volume = volume_.load();
        lock.unlock();
        sanitise(chunk.first(filled * channels), volume);
        return filled;
    }

    void heard(std::uint64_t frame, bool discarded, bool running) noexcept override {
        Lock lock(mutex_);
        assert(frame <= next_frame_);
        heard_frame_ = frame;
        clock_frame_ = frame;
        clock_at_ = Clock::now();
        clock_running_ = running && !paused_.load();
        if (discarded) {
            next_frame_ = frame;
            for (Entry& e : entries_) {
                // Rendered but never heard: those samples are gone, count from here.
                if (e.started && !e.finished && e.device_start >= frame) {
                    e.started = false;
                    e.frames = 0;
                    e.ended = false;
                    e.gap_count = 0;
                }
            }
        }
        update_heard_locked(lock, Clock::now(), running);
    }

    // --- owning thread ---

    void append(std::unique_ptr<Source> source, Duration start, std::uint64_t id, float gain) {
        auto decoder = DecodeAhead::start(std::move(source), format_, wake_, threads_, start,
                                          options_.seek_answered);
        std::list<Entry> node;
        node.push_back(Entry{});
        node.back().decoder = std::move(decoder);
        node.back().id = id;
        node.back().gain = gain;
        node.back().start_posted = !start.is_zero();
        std::list<Entry> reaped;
        {
            Lock lock(mutex_);
            reap_locked(lock, reaped);
            entries_.splice(entries_.end(), node);
            count_.fetch_add(1);
        }
        device_.wake();
    }

    void set_gain(std::uint64_t id, float gain) {
        // Samples taken from now on have it; what the device already holds keeps the old one.
        Lock lock(mutex_);
        for (Entry& e : entries_) {
            if (e.id == id)
                e.gain = gain;
        }
    }

    void clear() {
        drop_all();
        paused_.store(true);
    }

    void drop_queued() {
        std::list<Entry> dropped;
        {
            Lock lock(mutex_);
            auto first = std::ranges::find_if(entries_, [](const Entry& e) { return !e.finished; });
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
            count_.fetch_sub(dropped.size());
            if (cut) {
                // Rendered already: the device plays from the sink's copy again, up to the cut.
                next_frame_ = std::max(heard_frame_, *cut);
                ++rerender_epoch_;
            }
        }
        device_.wake();
    }

    void stop() { drop_all(); }

    void pause() {
        {
            Lock lock(mutex_);
            // Already paused: the position stands and the writer knows; waking it would only
            // cost a turn of the device thread for every repeated pause.
            if (paused_.load())
                return;
            // The position stands where it is now; the writer refines it once the device holds.
            const auto now = Clock::now();
            snapshot_.heard = extrapolated_locked(lock, now);
            snapshot_.running = false;
            clock_frame_ = estimated_frame_locked(lock, now);
            clock_running_ = false;
            paused_.store(true);
        }
        device_.wake();
    }

    void play() {
        if (paused_.exchange(false))
            device_.wake();
    }

    bool is_paused() const { return paused_.load(); }

    void set_volume(float volume) {
        {
            Lock lock(mutex_);
            volume_.store(volume);
            // What the device holds was rendered at the old volume: have it rendered again.
            ++rerender_epoch_;
        }
        device_.wake();
    }

    float volume() const { return volume_.load(); }
    std::size_t len() const { return count_.load(); }

    float speed() const {
        std::lock_guard lock(speed_mutex_);
        return speed_;
    }

    Duration position() const { return heard().position; }

    Heard heard() const {
        Lock lock(mutex_);
        const auto now = Clock::now();
        const std::uint64_t frame = estimated_frame_locked(lock, now);
        for (const Entry& e : entries_) {
            if (e.finished) {
                continue;
            }
            const std::uint64_t heard = e.heard_of(frame);
            if (e.ended && e.started && heard == e.frames) {
                continue;  // over by the clock; the writer has not said so yet
            }
            Heard out{e.id, add_frames(e.base, heard, format_.sample_rate), std::nullopt};
            if (e.ended && e.started && clock_running_) {
                out.until_end = std::chrono::nanoseconds(static_cast<std::int64_t>(
                    (e.frames - heard) * 1'000'000'000 / format_.sample_rate));
            }
            return out;
        }
        // Ran out: the last position stays until something else moves it.
        return Heard{
            0, add_frames(snapshot_.base, extrapolated_locked(lock, now), format_.sample_rate),
            std::nullopt};
    }

    bool seek(Duration target) {
        Lock lock(mutex_);
        Entry* e = current_locked(lock);
        if (e == nullptr) {
            return false;
        }
        e->decoder->post_seek(target);
        return true;
    }

    std::optional<SeekAnswer> take_seek_answer() {
        Lock lock(mutex_);
        for (Entry& e : entries_) {
            auto answer = e.decoder->take_answer();
            if (!answer) {
                continue;
            }
            const bool start = e.start_posted && answer->seek == 1;
            if (answer->result) {
                adopt_generation_locked(lock, e);
                restart_rendered_after_locked(lock, e);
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
            if (Entry* e = current_locked(lock)) {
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
            for (Entry& e : entries_) {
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
            for (const Entry& e : entries_) {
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
    struct Snapshot {
        Duration base{};
        std::uint64_t heard = 0;  // frames of the playing generation heard at `at`
        std::uint64_t limit = 0;  // frames of it rendered: it cannot be heard further
        Clock::time_point at{};
        bool running = false;  // the device is playing it: the position moves on from `at`
    };

    // The playing source: the first one not yet heard to its end.
    Entry* current_locked(const Lock& lock) {
        return first_locked(lock, [](const Entry& e) { return !e.finished; });
    }

    // The source whose samples are being rendered: the first one not rendered to its end.
    Entry* current_writing_locked(const Lock& lock) {
        return first_locked(lock, [](const Entry& e) { return !e.ended; });
    }

    template <typename Pred>
    Entry* first_locked([[maybe_unused]] const Lock& lock, Pred pred) {
        assert(lock.owns_lock());
        auto it = std::ranges::find_if(entries_, pred);
        return it == entries_.end() ? nullptr : &*it;
    }

    // Follows a seek of the entry's decoder: its counters start again, and what the device
    // still holds of it must go.
    void adopt_generation_locked([[maybe_unused]] const Lock& lock, Entry& e) {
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
        e.started = false;
        e.frames = 0;
        e.ended = false;
        e.gap_count = 0;
        // A source's first samples follow whatever the device holds (the join to a queued
        // one); only a seek makes what it holds wrong, or silence rendered while it waited.
        if (!first &&
            (had_audio || (&e == current_writing_locked(lock) && next_frame_ > heard_frame_))) {
            ++discard_epoch_;
        }
        if (&e == current_locked(lock)) {
            snapshot_ = Snapshot{.base = g.base};
        }
    }

    // The device drops what it holds after a seek of `e`, queued sources' first samples too
    // once the join was rendered: those go back to their start.
    void restart_rendered_after_locked([[maybe_unused]] const Lock& lock, const Entry& e) {
        assert(lock.owns_lock());
        auto it = std::ranges::find_if(entries_, [&](const Entry& x) { return &x == &e; });
        for (++it; it != entries_.end(); ++it) {
            if (it->started || it->frames > 0 || it->ended) {
                it->decoder->post_seek(it->base);
                it->restarting = true;
                it->started = false;
                it->frames = 0;
                it->ended = false;
                it->gap_count = 0;
            }
        }
    }

    // Removes every entry; the device drops what it still holds of them.
    void drop_all() {
        std::list<Entry> dropped;
        {
            Lock lock(mutex_);
            dropped.swap(entries_);
            count_.store(0);
            snapshot_ = Snapshot{};
            clock_running_ = false;
            ++discard_epoch_;
        }
        device_.wake();
        // The decode threads end on their own; destroying the handles never waits.
    }

    void reap_locked([[maybe_unused]] const Lock& lock, std::list<Entry>& reaped) {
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
                             bool running) {
        assert(lock.owns_lock());
        for (Entry& e : entries_) {
            if (e.finished) {
                continue;
            }
            e.fold_heard_gaps(heard_frame_);
            const std::uint64_t heard = e.heard_of(heard_frame_);
            if (e.ended && e.started && heard == e.frames) {
                e.finished = true;
                count_.fetch_sub(1);
                // Ran out: its last position stays until something else moves it.
                snapshot_ = Snapshot{.base = e.base, .heard = heard, .limit = heard};
                continue;
            }
            snapshot_ = Snapshot{.base = e.base,
                                 .heard = heard,
                                 .limit = e.playable(),
                                 .at = now,
                                 .running = running && heard > 0 && !paused_.load()};
            return;
        }
    }

    // Frames heard of the playing generation by `now`: between two reports of the writer the
    // device plays on at its rate, but never beyond what it was given.
    std::uint64_t extrapolated_locked([[maybe_unused]] const Lock& lock,
                                      Clock::time_point now) const {
        assert(lock.owns_lock());
        if (!snapshot_.running) {
            return snapshot_.heard;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            std::max(now - snapshot_.at, Clock::duration::zero()));
        const std::uint64_t more =
            static_cast<std::uint64_t>(elapsed.count()) * format_.sample_rate / 1'000'000;
        return std::min(snapshot_.heard + more, std::max(snapshot_.limit, snapshot_.heard));
    }

    // The device frame being heard now: the last report, moved on at the device's rate while
    // it plays, but never past what was rendered.
    std::uint64_t estimated_frame_locked([[maybe_unused]] const Lock& lock,
                                         Clock::time_point now) const {
        assert(lock.owns_lock());
        if (!clock_running_) {
            return clock_frame_;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            std::max(now - clock_at_, Clock::duration::zero()));
        const std::uint64_t more =
            static_cast<std::uint64_t>(elapsed.count()) * format_.sample_rate / 1'000'000;
        return std::min(clock_frame_ + more, std::max(next_frame_, clock_frame_));
    }

    void store_history_locked([[maybe_unused]] const Lock& lock, std::span<const float> samples,
                              std::uint64_t first_frame) {
        assert(lock.owns_lock());
        const std::size_t channels = format_.channels;
        const std::size_t capacity = history_.size() / channels;
        for (std::size_t f = 0; f < samples.size() / channels; ++f) {
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(f * channels), channels,
                        history_.begin() +
                            static_cast<std::ptrdiff_t>(((first_frame + f) % capacity) * channels));
        }
    }

    void copy_history_locked([[maybe_unused]] const Lock& lock, std::span<float> out,
                             std::uint64_t first_frame) {
        assert(lock.owns_lock());
        const std::size_t channels = format_.channels;
        const std::size_t capacity = history_.size() / channels;
        assert(next_frame_ - first_frame <= capacity);
        for (std::size_t f = 0; f < out.size() / channels; ++f) {
            std::copy_n(history_.begin() +
                            static_cast<std::ptrdiff_t>(((first_frame + f) % capacity) * channels),
                        channels, out.begin() + static_cast<std::ptrdiff_t>(f * channels));
        }
    }

    const StreamFormat format_;
    const SinkOptions options_;
    OutputDevice& device_;
    const std::shared_ptr<WakeTarget> wake_;
    const std::shared_ptr<DecodeThreads> threads_;

    // Readable without the lock; written under it where the writer must see a consistent set.
    std::atomic<bool> paused_{false};
    std::atomic<float> volume_{1.0f};
    std::atomic<std::size_t> count_{0};

    mutable std::mutex speed_mutex_;
    float speed_ = 1.0f;

    mutable std::mutex mutex_;
    // Guarded by mutex_. Grows only by append(), one per play command; the player clears the
    // sink before each, and finished entries are reaped at the next append.
    std::list<Entry> entries_;
    std::uint64_t discard_epoch_ = 0;
    std::uint64_t writer_discard_epoch_ = 0;  // the epoch the writer last saw
    std::uint64_t rerender_epoch_ = 0;
    Snapshot snapshot_;
    // Device frame numbers: everything before heard_frame_ was heard; next_frame_ is the next
    // one to render. The samples from heard_frame_ on are kept in history_ (pre-volume), whose
    // size is the device buffer, for the device to ask again.
    std::uint64_t heard_frame_ = 0;
    std::uint64_t next_frame_ = 0;
    // The device's clock: clock_frame_ was being heard at clock_at_, and while clock_running_
    // the device plays on from there at its rate.
    std::uint64_t clock_frame_ = 0;
    Clock::time_point clock_at_{};
    bool clock_running_ = false;
    std::vector<float> history_;

    friend class Sink;
    bool device_started_ = false;
};

std::expected<std::unique_ptr<Sink>, OutputError> Sink::create(OutputDevice& device,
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
    // The writer thread ends first; then the sources are let go.
    if (impl_ && impl_->device_started_ && !impl_->device_.stop()) {
        // A writer left behind in the device renders from us again once the device lets it go:
        // its renderer stays alive (a stuck device at exit is the one case, so this is bounded).
        (void)impl_.release();
    }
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
std::size_t Sink::len() const {
    return impl_->len();
}
std::expected<void, SeekError> Sink::try_seek(Duration position) {
    return impl_->try_seek(position);
}
Duration Sink::position() const {
    return impl_->position();
}
bool Sink::wait_decoded(std::chrono::milliseconds timeout) const {
    return impl_->wait_decoded(timeout);
}

}  // namespace kavro::audio
