#include "audio/sink.hpp"

#include "audio/resampler.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kavro::audio {
namespace {

// One queued source with everything the writer thread needs to play it. Built on the owning
// thread at append time, so the writer never allocates for it.
struct Entry {
    std::unique_ptr<Source> source;
    // The sink's clear epoch when it was queued; a later clear() makes it older and so skipped.
    std::uint64_t epoch = 0;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    // Present when the source's rate or channel count differs from the device.
    std::optional<Resampler> resampler;
    std::vector<float> in_block;   // source samples of one conversion step
    std::vector<float> converted;  // converted samples not yet rendered
    std::size_t converted_pos = 0;
    std::size_t converted_len = 0;
    std::uint64_t samples_taken = 0;  // since queued or last seeked
    Duration seek_base{};
    bool source_ended = false;
    bool finished = false;  // nothing more to render: drop it
};

Duration entry_position(const Entry& e) {
    if (e.rate == 0 || e.channels == 0) {
        return e.seek_base;
    }
    std::uint64_t frames = e.samples_taken / e.channels;
    std::uint64_t secs = frames / e.rate;
    std::uint64_t nanos = (frames % e.rate) * Duration::nanos_per_sec / e.rate;
    std::uint64_t total_nanos = e.seek_base.nanos + nanos;
    return Duration{e.seek_base.secs + secs + total_nanos / Duration::nanos_per_sec,
                    static_cast<std::uint32_t>(total_nanos % Duration::nanos_per_sec)};
}

// Fills `out` from the entry; returns the samples written. Sets `finished` once the source and
// the converter have nothing left.
std::size_t fill_from(Entry& e, std::span<float> out, std::uint16_t out_channels) {
    if (e.finished) {
        return 0;
    }
    std::size_t done = 0;
    if (!e.resampler) {
        while (done < out.size()) {
            std::size_t n = std::min(e.source->read(out.subspan(done)), out.size() - done);
            if (n == 0) {
                e.finished = true;
                break;
            }
            e.samples_taken += n;
            done += n;
        }
        return done;
    }
    while (done < out.size()) {
        if (e.converted_pos < e.converted_len) {
            std::size_t n = std::min(e.converted_len - e.converted_pos, out.size() - done);
            std::copy_n(e.converted.begin() + static_cast<std::ptrdiff_t>(e.converted_pos), n,
                        out.begin() + static_cast<std::ptrdiff_t>(done));
            e.converted_pos += n;
            done += n;
            continue;
        }
        e.converted_pos = 0;
        e.converted_len = 0;
        std::span<float> dst(e.converted);
        std::size_t dst_frames = dst.size() / out_channels;
        if (!e.source_ended) {
            std::size_t in_frames = e.in_block.size() / e.channels;
            // Never hand the library more than fits: it would buffer the excess and grow.
            while (in_frames > 1 && e.resampler->max_output_frames(in_frames) > dst_frames) {
                in_frames /= 2;
            }
            std::size_t want = in_frames * e.channels;
            std::size_t got = std::min(e.source->read(std::span(e.in_block).first(want)), want);
            got -= got % e.channels;
            if (got > 0) {
                e.samples_taken += got;
                auto produced = e.resampler->convert(std::span(e.in_block).first(got), dst);
                if (!produced) {
                    e.finished = true;
                    break;
                }
                e.converted_len = *produced * out_channels;
                continue;
            }
            e.source_ended = true;
        }
        auto produced = e.resampler->flush(dst);
        if (!produced || *produced == 0) {
            e.finished = true;
            break;
        }
        e.converted_len = *produced * out_channels;
    }
    return done;
}

}  // namespace

class Sink::Impl final : public Renderer {
  public:
    Impl(StreamFormat format, SinkOptions options) : format_(format), options_(options) {}

    ~Impl() override = default;

    // --- writer thread ---

    void render(std::span<float> chunk) noexcept override {
        std::unique_lock render_lock(render_mutex_);
        apply_controls();
        // The position as of this control point: the samples taken before it.
        if (!playing_.empty()) {
            set_position(entry_position(playing_.front()));
        }
        std::size_t done = 0;
        if (!paused_.load()) {
            while (done < chunk.size()) {
                if (playing_.empty() && !take_next()) {
                    break;
                }
                Entry& entry = playing_.front();
                done += fill_from(entry, chunk.subspan(done), format_.channels);
                if (entry.finished) {
                    // Ran out: its last position stays until something else moves it.
                    set_position(entry_position(entry));
                    drop_playing();
                }
            }
        }
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(done), chunk.end(), 0.0f);
        // The last stage: whatever the sources and the volume produced, the device only ever
        // sees finite samples within full scale.
        const float volume = volume_.load();
        for (float& sample : chunk) {
            float v = sample * volume;
            sample = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
        }
    }

    // With nothing queued no owner call waits on the writer: clear, seek and append return
    // without a control point.
    bool idle() const noexcept override { return count_.load() == 0; }

    bool wait_busy(std::chrono::milliseconds timeout) noexcept override {
        std::unique_lock lock(wake_mutex_);
        return wake_.wait_for(lock, timeout, [this] { return count_.load() != 0; });
    }

    // --- owning thread ---

    void append(std::unique_ptr<Source> source) {
        if (stopped_.load()) {
            if (!wait_for_empty(options_.control_timeout)) {
                log::player().warn(
                    "Audio output did not release the stopped sources within {} ms; removing "
                    "them",
                    options_.control_timeout.count());
                force_remove_all();
            }
            stopped_.store(false);
        }
        std::list<Entry> node;
        node.push_back(make_entry(std::move(source)));
        // Counted before the writer can see it, so its decrement never comes first.
        count_.fetch_add(1);
        {
            std::lock_guard lock(queue_mutex_);
            queue_.splice(queue_.end(), node);
        }
        // A resting device sleeps in wait_busy(); wake it so the track starts at once.
        { std::lock_guard lock(wake_mutex_); }
        wake_.notify_one();
    }

    void clear() {
        if (count_.load() != 0) {
            clear_epoch_.fetch_add(1);
            if (!wait_for_empty(options_.control_timeout)) {
                log::player().warn(
                    "Audio output did not drop the cleared sources within {} ms; removing them",
                    options_.control_timeout.count());
                force_remove_all();
            }
        }
        paused_.store(true);
    }

    void stop() { stopped_.store(true); }
    void pause() { paused_.store(true); }
    void play() { paused_.store(false); }
    bool is_paused() const { return paused_.load(); }
    void set_volume(float volume) { volume_.store(volume); }
    float volume() const { return volume_.load(); }
    std::size_t len() const { return count_.load(); }

    float speed() const {
        std::lock_guard lock(speed_mutex_);
        return speed_;
    }

    Duration position() const {
        std::lock_guard lock(position_mutex_);
        return position_;
    }

    std::expected<void, SeekError> try_seek(Duration target) {
        if (count_.load() == 0) {
            return {};
        }
        std::unique_lock lock(wait_mutex_);
        seek_.id += 1;
        seek_.target = target;
        seek_.state = SeekState::Posted;
        seek_.result = {};
        seek_posted_.store(true);
        // A writer that reaches no control point within the control bound is not rendering
        // at all; one that has taken the request may decode a long way and gets the seek bound.
        const bool taken = wait_cv_.wait_for(lock, options_.control_timeout,
                                             [&] { return seek_.state != SeekState::Posted; });
        if (taken && wait_cv_.wait_for(lock, options_.seek_timeout,
                                       [&] { return seek_.state == SeekState::Done; })) {
            seek_.state = SeekState::Idle;
            return std::move(seek_.result);
        }
        // Withdraw the request; a seek the writer is still carrying out is answered to nobody.
        seek_.state = SeekState::Idle;
        seek_posted_.store(false);
        lock.unlock();
        log::player().warn("Audio output did not {} a seek in time",
                           taken ? "carry out" : "take up");
        return std::unexpected(
            SeekError{SeekError::Kind::Other, {}, "Timed out waiting for the audio output"});
    }

  private:
    enum class SeekState { Idle, Posted, Taken, Done };
    struct SeekSlot {
        std::uint64_t id = 0;
        Duration target{};
        SeekState state = SeekState::Idle;
        std::expected<void, SeekError> result;
    };

    Entry make_entry(std::unique_ptr<Source> source) {
        Entry e;
        e.epoch = clear_epoch_.load();
        e.rate = source->sample_rate();
        e.channels = source->channels();
        e.source = std::move(source);
        if (e.rate == 0 || e.channels == 0) {
            log::player().error("Cannot play a source of {} Hz with {} channels", e.rate,
                                e.channels);
            e.finished = true;
            return e;
        }
        if (e.rate == format_.sample_rate && e.channels == format_.channels) {
            return e;
        }
        auto resampler =
            Resampler::create(e.rate, e.channels, format_.sample_rate, format_.channels);
        if (!resampler) {
            log::player().error("Cannot convert {} Hz with {} channels to the output format: {}",
                                e.rate, e.channels, resampler.error().to_text());
            e.finished = true;
            return e;
        }
        // One conversion step covers about one chunk of output.
        std::size_t in_frames = std::max<std::size_t>(
            1, (format_.chunk_frames() * e.rate + format_.sample_rate - 1) / format_.sample_rate);
        std::size_t out_frames =
            std::max(resampler->max_output_frames(in_frames), format_.chunk_frames()) * 2 + 256;
        e.in_block.assign(in_frames * e.channels, 0.0f);
        e.converted.assign(out_frames * format_.channels, 0.0f);
        e.resampler = std::move(*resampler);
        return e;
    }

    // Writer thread: the controls, once per chunk.
    void apply_controls() {
        std::uint64_t epoch = clear_epoch_.load();
        if (epoch != seen_epoch_) {
            seen_epoch_ = epoch;
            drop_where([epoch](const Entry& e) { return e.epoch < epoch; });
        }
        if (stopped_.load() && count_.load() != 0) {
            drop_where([](const Entry&) { return true; });
        }
        if (seek_posted_.load()) {
            carry_out_seek();
        }
    }

    bool take_next() {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) {
            return false;
        }
        playing_.splice(playing_.end(), queue_, queue_.begin());
        return true;
    }

    void drop_playing() {
        std::list<Entry> dropped;
        dropped.splice(dropped.end(), playing_);
        count_.fetch_sub(1);
        notify_owner();
    }

    // Removes the playing and queued entries that match; the position returns to zero.
    template <typename Pred>
    void drop_where(Pred pred) {
        std::list<Entry> dropped;
        if (!playing_.empty() && pred(playing_.front())) {
            dropped.splice(dropped.end(), playing_);
        }
        {
            std::lock_guard lock(queue_mutex_);
            for (auto it = queue_.begin(); it != queue_.end();) {
                auto next = std::next(it);
                if (pred(*it)) {
                    dropped.splice(dropped.end(), queue_, it);
                }
                it = next;
            }
        }
        if (dropped.empty()) {
            return;
        }
        set_position({});
        count_.fetch_sub(dropped.size());
        notify_owner();
    }

    void carry_out_seek() {
        Duration target;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(wait_mutex_);
            seek_posted_.store(false);
            if (seek_.state != SeekState::Posted) {
                return;
            }
            target = seek_.target;
            id = seek_.id;
            seek_.state = SeekState::Taken;
        }
        std::expected<void, SeekError> result;
        if (!playing_.empty() || take_next()) {
            Entry& e = playing_.front();
            result = e.source->seek(target);
            if (result) {
                e.samples_taken = 0;
                e.seek_base = target;
                e.converted_pos = 0;
                e.converted_len = 0;
                e.source_ended = false;
                if (e.resampler && !e.resampler->reset()) {
                    e.finished = true;
                }
                set_position(target);
            }
        }
        {
            std::lock_guard lock(wait_mutex_);
            if (seek_.state == SeekState::Taken && seek_.id == id) {
                seek_.result = std::move(result);
                seek_.state = SeekState::Done;
            }
        }
        wait_cv_.notify_all();
    }

    void set_position(Duration position) {
        std::lock_guard lock(position_mutex_);
        position_ = position;
    }

    void notify_owner() {
        // Taking the mutex orders the change before the owner's next look at it, so the
        // notification cannot fall between its check and its wait.
        { std::lock_guard lock(wait_mutex_); }
        wait_cv_.notify_all();
    }

    bool wait_for_empty(std::chrono::milliseconds timeout) {
        std::unique_lock lock(wait_mutex_);
        return wait_cv_.wait_for(lock, timeout, [&] { return count_.load() == 0; });
    }

    // For a writer thread that no longer renders (a dead device): the owner takes the sources
    // back itself. Holding the render lock guarantees the writer is not inside a source.
    void force_remove_all() {
        std::unique_lock render_lock(render_mutex_, std::try_to_lock);
        const auto deadline = std::chrono::steady_clock::now() + options_.control_timeout;
        while (!render_lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            render_lock.try_lock();
        }
        if (!render_lock.owns_lock()) {
            log::player().error("Audio output is stuck inside a source; leaving it queued");
            return;
        }
        std::list<Entry> removed;
        removed.splice(removed.end(), playing_);
        {
            std::lock_guard lock(queue_mutex_);
            removed.splice(removed.end(), queue_);
        }
        set_position({});
        count_.fetch_sub(removed.size());
        render_lock.unlock();
        // `removed` ends here, on the owning thread; the writer never sees these sources again.
    }

    const StreamFormat format_;
    const SinkOptions options_;

    std::atomic<bool> paused_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<float> volume_{1.0f};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::uint64_t> clear_epoch_{0};
    std::atomic<bool> seek_posted_{false};

    mutable std::mutex speed_mutex_;
    float speed_ = 1.0f;

    mutable std::mutex position_mutex_;
    Duration position_{};

    // Guards seek_ and orders count_ changes against the owner's waits.
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    SeekSlot seek_;

    // Sources queued behind the playing one. Nodes are built by the owner and spliced in, so
    // neither side allocates under the lock. Grows only by append(), one per play command, and
    // the player clears the sink before each.
    std::mutex queue_mutex_;
    std::list<Entry> queue_;

    // Wakes a resting device when work arrives (see wait_busy).
    std::mutex wake_mutex_;
    std::condition_variable wake_;

    // Held by the writer for each render; the owner takes it only to remove sources from a
    // writer that stopped rendering.
    std::mutex render_mutex_;
    std::list<Entry> playing_;  // zero or one entry
    std::uint64_t seen_epoch_ = 0;

    friend class Sink;
    OutputDevice* device_ = nullptr;
};

std::expected<std::unique_ptr<Sink>, OutputError> Sink::create(OutputDevice& device,
                                                               SinkOptions options) {
    auto impl = std::make_unique<Impl>(device.format(), options);
    if (auto started = device.start(*impl); !started) {
        return std::unexpected(started.error());
    }
    impl->device_ = &device;
    return std::make_unique<Sink>(Key{}, std::move(impl));
}

Sink::Sink(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Sink::~Sink() {
    // The writer thread ends first; the sources then end here on the owning thread.
    if (impl_ && impl_->device_ != nullptr) {
        impl_->device_->stop();
    }
}

void Sink::append(std::unique_ptr<Source> source) {
    if (source) {
        impl_->append(std::move(source));
    }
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

}  // namespace kavro::audio
