#include "audio/decode_ahead.hpp"

#include <pthread.h>

#include "audio/format_converter.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kavro::audio {

struct DecodeAhead::Shared {
    Shared(StreamFormat format, std::shared_ptr<WakeTarget> wake_target,
           std::shared_ptr<DecodeThreads> thread_count, std::function<void()> answered_fn)
        : device(format),
          capacity(static_cast<std::size_t>(format.sample_rate) * buffer_time.count() / 1000 *
                   format.channels),
          min_room(static_cast<std::size_t>(format.sample_rate) / 100 * format.channels),
          ring(capacity),
          wake(std::move(wake_target)),
          threads(std::move(thread_count)),
          answered(std::move(answered_fn)) {}

    const StreamFormat device;
    const std::size_t capacity;  // samples
    // Less room than this (10 ms) counts as full: a converter needs some room to make progress.
    const std::size_t min_room;

    mutable std::mutex mutex;
    std::condition_variable producer_cv;  // the decode thread: room, a request, abandonment
    std::condition_variable owner_cv;     // the owner: a seek result, a full buffer

    // Guarded by `mutex`. The ring holds `count` samples from `read` on, all of `generation`.
    std::vector<float> ring;
    std::size_t read = 0;
    std::size_t count = 0;
    Generation generation;
    bool ended = false;  // the generation has no more samples to come
    bool abandoned = false;
    bool consumer_hungry = false;  // the consumer found too little: wake it on the next block
    bool producer_waiting = false;

    bool seek_pending = false;
    std::uint64_t seek_id = 0;  // the last request posted
    std::uint64_t seek_answered = 0;
    std::uint64_t seek_taken = 0;  // the last answer take_answer() gave out
    std::uint64_t start_seek = 0;  // the seek start() posted for a start offset, if any
    Duration seek_target{};
    Duration answered_target{};
    std::expected<void, SeekError> seek_result;

    // Set while the decode thread owns the source, so that abandon can interrupt it.
    Source* source = nullptr;

    const std::shared_ptr<WakeTarget> wake;
    const std::shared_ptr<DecodeThreads> threads;
    const std::function<void()> answered;

    std::size_t room_locked([[maybe_unused]] const std::unique_lock<std::mutex>& lock) const {
        assert(lock.owns_lock());
        return capacity - count;
    }

    // Posts a seek for the decode thread, replacing one it has not begun; returns its number.
    std::uint64_t post_seek_locked([[maybe_unused]] const std::unique_lock<std::mutex>& lock,
                                   Duration target) {
        assert(lock.owns_lock());
        seek_pending = true;
        seek_target = target;
        producer_cv.notify_all();
        return ++seek_id;
    }

    // Appends whole samples; the caller made sure they fit.
    void push_locked([[maybe_unused]] const std::unique_lock<std::mutex>& lock,
                     std::span<const float> samples) {
        assert(samples.size() <= room_locked(lock));
        std::size_t write = (read + count) % capacity;
        std::size_t first = std::min(samples.size(), capacity - write);
        std::copy_n(samples.begin(), first, ring.begin() + static_cast<std::ptrdiff_t>(write));
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.size() - first,
                    ring.begin());
        count += samples.size();
    }
};

namespace {

// The first block after a start or a seek is small so that it is heard soon; later ones fill
// the buffer in larger steps.
constexpr std::size_t first_block_ms = 40;
constexpr std::size_t block_ms = 100;

void decode_loop(const std::shared_ptr<DecodeAhead::Shared>& s, Source& source) {
    FormatConverter converter(source, s->device);
    const bool playable = converter.init();
    const std::uint64_t start_seek = s->start_seek;
    const std::size_t frame_samples = s->device.channels;
    const std::size_t ms_samples = s->device.sample_rate / 1000 * frame_samples;
    std::vector<float> block(block_ms * ms_samples);
    bool fresh = true;
    // Filling until the buffer is full; then it waits until half of it is free again, so the
    // thread wakes in bursts rather than for every block the consumer takes.
    bool filling = true;

    std::unique_lock lock(s->mutex);
    if (!playable) {
        s->ended = true;
        s->owner_cv.notify_all();
    }
    for (;;) {
        const std::size_t want = (fresh ? first_block_ms : block_ms) * ms_samples;
        s->producer_waiting = true;
        s->owner_cv.notify_all();  // for wait_full(): as far ahead as it goes for now
        s->producer_cv.wait(lock, [&] {
            const std::size_t room = s->room_locked(lock);
            return s->abandoned || s->seek_pending ||
                   (!s->ended && room >= s->min_room && (filling || room >= s->capacity / 2));
        });
        filling = true;
        s->producer_waiting = false;
        if (s->abandoned) {
            return;
        }
        if (s->seek_pending) {
            s->seek_pending = false;
            const std::uint64_t id = s->seek_id;
            const Duration target = s->seek_target;
            lock.unlock();
            auto result = playable ? source.seek(target)
                                   : std::expected<void, SeekError>(std::unexpected(
                                         SeekError{SeekError::Kind::NotSupported, {}, {}}));
            if (result) {
                converter.reset();
            }
            lock.lock();
            if (id == start_seek && s->count == 0 && !s->ended) {
                // The start offset, before anything was decoded: the first generation already
                // counts from it, and it stays the same one unless the seek failed.
                if (!result) {
                    s->generation = {s->generation.id + 1, Duration{}};
                }
            } else if (result) {
                s->read = 0;
                s->count = 0;
                s->generation = {s->generation.id + 1, target};
                s->ended = !playable;
                fresh = true;
            }
            const bool answer = s->seek_id == id;
            if (answer) {
                s->seek_result = std::move(result);
                s->seek_answered = id;
                s->answered_target = target;
            }
            s->owner_cv.notify_all();
            if (answer && s->answered) {
                lock.unlock();
                s->answered();
                lock.lock();
            }
            continue;
        }
        const std::size_t room = s->room_locked(lock);
        const std::span<float> out = std::span(block).first(std::min({want, room, block.size()}) /
                                                            frame_samples * frame_samples);
        lock.unlock();
        const std::size_t produced = converter.produce(out);
        lock.lock();
        if (s->abandoned || s->seek_pending) {
            continue;  // decoded for a position that no longer matters
        }
        s->push_locked(lock, out.first(produced));
        fresh = false;
        filling = s->room_locked(lock) >= s->min_room;
        if (produced == 0) {
            s->ended = true;
        }
        const bool wake_consumer = s->consumer_hungry;
        s->consumer_hungry = false;
        if (s->ended || !filling) {
            s->owner_cv.notify_all();
        }
        if (wake_consumer) {
            lock.unlock();
            s->wake->wake();
            lock.lock();
        }
    }
}

}  // namespace

std::unique_ptr<DecodeAhead> DecodeAhead::start(std::unique_ptr<Source> source, StreamFormat device,
                                                std::shared_ptr<WakeTarget> wake,
                                                std::shared_ptr<DecodeThreads> threads,
                                                Duration start_at, std::function<void()> answered) {
    auto shared = std::make_shared<Shared>(device, std::move(wake), threads, std::move(answered));
    shared->source = source.get();
    if (!start_at.is_zero()) {
        shared->seek_pending = true;
        shared->seek_id = 1;
        shared->start_seek = 1;
        shared->seek_target = start_at;
        shared->generation.base = start_at;
    }
    threads->started();
    try {
        std::thread([shared, source = std::move(source)]() mutable {
            pthread_setname_np(pthread_self(), "kavro-decode");
            decode_loop(shared, *source);
            {
                std::lock_guard lock(shared->mutex);
                shared->source = nullptr;
            }
            // Destroyed here, on its own thread, whatever the owner is doing meanwhile.
            source.reset();
            shared->threads->ended();
        }).detach();
    } catch (const std::system_error& e) {
        log::player().error("Cannot start a decode thread: {}", e.what());
        threads->ended();
        std::lock_guard lock(shared->mutex);
        shared->source = nullptr;
        shared->ended = true;
    }
    return std::make_unique<DecodeAhead>(Key{}, std::move(shared));
}

DecodeAhead::DecodeAhead(Key, std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

DecodeAhead::~DecodeAhead() {
    std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
    if (shared_->source != nullptr) {
        shared_->source->interrupt();
    }
    shared_->producer_cv.notify_all();
}

DecodeAhead::Generation DecodeAhead::current() const noexcept {
    std::lock_guard lock(shared_->mutex);
    return shared_->generation;
}

DecodeAhead::Taken DecodeAhead::take(std::span<float> out, std::uint64_t generation) noexcept {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    if (s.generation.id != generation) {
        return {.stale = true};
    }
    const std::size_t channels = s.device.channels;
    const std::size_t n = std::min(out.size(), s.count) / channels * channels;
    const std::size_t first = std::min(n, s.capacity - s.read);
    std::copy_n(s.ring.begin() + static_cast<std::ptrdiff_t>(s.read), first, out.begin());
    std::copy_n(s.ring.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    s.read = (s.read + n) % s.capacity;
    s.count -= n;
    if (n < out.size() && !s.ended) {
        s.consumer_hungry = true;
    }
    const bool at_end = s.ended && s.count == 0;
    const bool refill = s.producer_waiting && s.count <= s.capacity / 2;
    lock.unlock();
    if (refill) {
        s.producer_cv.notify_one();
    }
    return {.frames = n / channels, .at_end = at_end};
}

std::expected<void, SeekError> DecodeAhead::seek(Duration target,
                                                 std::chrono::milliseconds timeout) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    const std::uint64_t id = s.post_seek_locked(lock, target);
    if (s.owner_cv.wait_for(lock, timeout, [&] { return s.seek_answered == id; })) {
        s.seek_taken = id;
        return std::move(s.seek_result);
    }
    s.seek_pending = false;
    return std::unexpected(
        SeekError{SeekError::Kind::Other, {}, "Timed out waiting for the decoder"});
}

std::uint64_t DecodeAhead::post_seek(Duration target) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    return s.post_seek_locked(lock, target);
}

std::optional<DecodeAhead::Answer> DecodeAhead::take_answer() {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.seek_answered != s.seek_id || s.seek_answered == s.seek_taken) {
        return std::nullopt;
    }
    s.seek_taken = s.seek_answered;
    return Answer{s.seek_answered, s.answered_target, std::move(s.seek_result)};
}

bool DecodeAhead::wait_full(std::chrono::milliseconds timeout) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    // A waiting producer with the buffer half empty has been told to refill and just has not
    // run yet: that is not as far ahead as it goes.
    return s.owner_cv.wait_for(lock, timeout, [&] {
        return s.ended || (s.producer_waiting && !s.seek_pending && s.count > s.capacity / 2);
    });
}

}  // namespace kavro::audio
