#include "audio/decode_ahead.hpp"

#include <pthread.h>

#include "audio/format_converter.hpp"
#include "audio/heard_clock.hpp"
#include "audio/tempo_stage.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kavro::audio {

namespace {

// A lane no generation is in.
constexpr std::uint64_t no_generation = ~std::uint64_t{0};

}  // namespace

struct DecodeAhead::Shared {
    Shared(output::StreamFormat format, std::shared_ptr<WakeTarget> wake_target,
           std::shared_ptr<DecodeThreads> thread_count, std::function<void()> answered_fn,
           float start_speed)
        : device(format),
          capacity(static_cast<std::size_t>(format.sample_rate) * buffer_time.count() / 1000 *
                   format.channels),
          min_room(static_cast<std::size_t>(format.sample_rate) / 100 * format.channels),
          speed(start_speed),
          wake(std::move(wake_target)),
          threads(std::move(thread_count)),
          answered(std::move(answered_fn)) {
        lanes[0].ring.resize(capacity);
        lanes[0].generation.speed = start_speed;
        lanes[1].generation.id = no_generation;
    }

    // One generation's samples: `count` of them from `read` on. The second lane's ring is
    // made the first time a speed change needs it.
    struct Lane {
        std::vector<float> ring;
        std::size_t read = 0;
        std::size_t count = 0;
        Generation generation;
        bool ended = false;    // no more samples to come
        bool follows = false;  // it takes over where the other lane ends
    };

    const output::StreamFormat device;
    const std::size_t capacity;  // samples in a lane
    // Less room than this (10 ms) counts as full: a converter needs some room to make progress.
    const std::size_t min_room;

    mutable std::mutex mutex;
    std::condition_variable producer_cv;  // the decode thread: room, a request, abandonment
    std::condition_variable owner_cv;     // the owner: a seek result, a full buffer

    // Guarded by `mutex`. The consumer takes from lanes[front], the decode thread fills
    // lanes[back]; they differ while a generation at a new speed waits to take over.
    std::array<Lane, 2> lanes;
    std::size_t front = 0;
    std::size_t back = 0;
    std::uint64_t last_generation = 0;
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

    // The speed to decode at, and a restart at it that set_speed() asked for.
    float speed;
    struct Restart {
        std::uint64_t generation = 0;
        Duration at{};
        bool seamless = false;
        bool again = false;  // the same speed, from elsewhere
    };
    std::optional<Restart> restart;

    // Set while the decode thread owns the source, so that abandon can interrupt it.
    Source* source = nullptr;

    const std::shared_ptr<WakeTarget> wake;
    const std::shared_ptr<DecodeThreads> threads;
    const std::function<void()> answered;

    Lane& producing_locked([[maybe_unused]] const std::unique_lock<std::mutex>& lock) {
        assert(lock.owns_lock());
        return lanes[back];
    }

    // The lane holding `generation`, if one does.
    Lane* lane_of_locked([[maybe_unused]] const std::unique_lock<std::mutex>& lock,
                         std::uint64_t generation) {
        assert(lock.owns_lock());
        for (std::size_t i : {front, back}) {
            if (lanes[i].generation.id == generation) {
                return &lanes[i];
            }
        }
        return nullptr;
    }

    std::size_t room_locked(const std::unique_lock<std::mutex>& lock) {
        return capacity - producing_locked(lock).count;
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

    // Both lanes give way to one new generation, which the consumer adopts as after a seek.
    void replace_locked(const std::unique_lock<std::mutex>& lock, Generation generation) {
        lanes[back].generation.id = no_generation;
        back = front;
        Lane& lane = producing_locked(lock);
        lane.read = 0;
        lane.count = 0;
        lane.ended = false;
        lane.follows = false;
        lane.generation = generation;
    }

    // The spare lane takes the new generation; the consumer goes over to it with adopt_next().
    void add_next_locked(const std::unique_lock<std::mutex>& lock, Generation generation,
                         bool follows) {
        assert(lock.owns_lock());
        if (back == front) {
            back = 1 - front;
        }
        Lane& lane = producing_locked(lock);
        assert(lane.ring.size() == capacity);
        lane.read = 0;
        lane.count = 0;
        lane.ended = false;
        lane.follows = follows;
        lane.generation = generation;
    }

    // Appends whole samples to the lane being filled; the caller made sure they fit.
    void push_locked(const std::unique_lock<std::mutex>& lock, std::span<const float> samples) {
        assert(samples.size() <= room_locked(lock));
        Lane& lane = producing_locked(lock);
        std::size_t write = (lane.read + lane.count) % capacity;
        std::size_t first = std::min(samples.size(), capacity - write);
        std::copy_n(samples.begin(), first, lane.ring.begin() + static_cast<std::ptrdiff_t>(write));
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.size() - first,
                    lane.ring.begin());
        lane.count += samples.size();
    }
};

namespace {

using Lock = std::unique_lock<std::mutex>;
using Shared = DecodeAhead::Shared;

// The first block after a start or a seek is small so that it is heard soon; later ones fill
// the buffer in larger steps.
constexpr std::size_t first_block_ms = 40;
constexpr std::size_t block_ms = 100;

DecodeAhead::Generation generation_of(std::uint64_t id, Duration base, const TempoStage& stage) {
    return DecodeAhead::Generation{id, base, stage.speed(), stage.timing()};
}

// The spare lane's ring, made on this thread without the lock: the consumer never looks into
// a lane that holds no generation.
void make_spare_ring(Shared& s) {
    std::size_t spare = 0;
    {
        std::lock_guard lock(s.mutex);
        spare = 1 - s.front;
        if (!s.lanes[spare].ring.empty() || s.back != s.front) {
            return;
        }
    }
    std::vector<float> ring(s.capacity);
    std::lock_guard lock(s.mutex);
    if (s.back == s.front && s.front != spare && s.lanes[spare].ring.empty()) {
        s.lanes[spare].ring.swap(ring);
    }
}

// Seeks the source, on this thread without the lock; the converter forgets what it held.
std::expected<void, SeekError> seek_source(Source& source, FormatConverter& converter,
                                           bool playable, Duration target) {
    if (!playable) {
        return std::unexpected(SeekError{SeekError::Kind::NotSupported, {}, {}});
    }
    auto result = source.seek(target);
    if (result) {
        converter.reset();
    }
    return result;
}

void decode_loop(const std::shared_ptr<Shared>& s, Source& source) {
    FormatConverter converter(source, s->device);
    const bool playable = converter.init();
    TempoStage stage(converter, s->device);
    const std::uint64_t start_seek = s->start_seek;
    const std::size_t frame_samples = s->device.channels;
    const std::size_t ms_samples = s->device.sample_rate / 1000 * frame_samples;
    std::vector<float> block(block_ms * ms_samples);
    bool fresh = true;
    // Filling until the buffer is full; then it waits until half of it is free again, so the
    // thread wakes in bursts rather than for every block the consumer takes.
    bool filling = true;
    // A speed change the source could not seek for: the stretch so far is being ended, and a
    // lane that follows it goes on at the new speed.
    bool continuing = false;

    Lock lock(s->mutex);
    stage.restart(s->speed);
    s->lanes[s->front].generation.speed = stage.speed();
    s->lanes[s->front].generation.timing = stage.timing();
    if (!playable) {
        s->lanes[s->front].ended = true;
        s->owner_cv.notify_all();
    }
    for (;;) {
        const std::size_t want = (fresh ? first_block_ms : block_ms) * ms_samples;
        s->producer_waiting = true;
        s->owner_cv.notify_all();  // for wait_full(): as far ahead as it goes for now
        s->producer_cv.wait(lock, [&] {
            const std::size_t room = s->room_locked(lock);
            // A lane that follows must first have taken over before another speed change.
            const bool restart = s->restart && !continuing &&
                                 (s->front == s->back || !s->producing_locked(lock).follows);
            return s->abandoned || s->seek_pending || restart ||
                   (!s->producing_locked(lock).ended && room >= s->min_room &&
                    (filling || room >= s->capacity / 2));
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
            auto result = seek_source(source, converter, playable, target);
            lock.lock();
            Shared::Lane& lane = s->producing_locked(lock);
            if (result) {
                // The seek takes the speed set meanwhile; no restart is needed for it.
                stage.restart(s->speed);
                s->restart.reset();
                continuing = false;
            }
            if (id == start_seek && lane.count == 0 && !lane.ended && s->front == s->back) {
                // The start offset, before anything was decoded: the first generation already
                // counts from it, and it stays the same one unless the seek failed.
                if (!result) {
                    lane.generation.id = ++s->last_generation;
                    lane.generation.base = Duration{};
                }
                lane.generation.speed = stage.speed();
                lane.generation.timing = stage.timing();
            } else if (result) {
                s->replace_locked(lock, generation_of(++s->last_generation, target, stage));
                s->producing_locked(lock).ended = !playable;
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
        if (s->restart && !continuing) {
            const Shared::Restart restart = *s->restart;
            s->restart.reset();
            Shared::Lane& lane = s->producing_locked(lock);
            if (lane.generation.speed == s->speed && !restart.again) {
                continue;  // set back before it was carried out
            }
            // A seek may have landed since: then nothing of the new generation is heard yet.
            const bool named = s->lane_of_locked(lock, restart.generation) != nullptr;
            const Duration target = named ? restart.at : lane.generation.base;
            const bool seamless = restart.seamless;
            const bool pending_next = s->front != s->back;
            lock.unlock();
            make_spare_ring(*s);
            auto result = seek_source(source, converter, playable, target);
            lock.lock();
            if (s->abandoned || s->seek_pending) {
                continue;  // that seek decides where the source goes
            }
            // Seeked: the new generation must come now, at the latest speed (a restart asked
            // for meanwhile then finds nothing to do, or restarts it again).
            if (result) {
                stage.restart(s->speed);
                const auto generation = generation_of(++s->last_generation, target, stage);
                if (seamless) {
                    s->add_next_locked(lock, generation, false);
                } else {
                    s->replace_locked(lock, generation);
                }
                fresh = true;
            } else if (!pending_next) {
                // It goes on where it is decoded: what the stretcher holds ends this lane.
                stage.end_segment();
                continuing = true;
            } else {
                log::player().warn("The source did not seek for a speed change: {}",
                                   result.error().to_text());
            }
            continue;
        }
        Shared::Lane& lane = s->producing_locked(lock);
        const std::size_t room = s->room_locked(lock);
        const std::span<float> out = std::span(block).first(std::min({want, room, block.size()}) /
                                                            frame_samples * frame_samples);
        lock.unlock();
        const std::size_t produced = stage.produce(out);
        lock.lock();
        if (s->abandoned || s->seek_pending) {
            continue;  // decoded for a position that no longer matters
        }
        s->push_locked(lock, out.first(produced));
        fresh = false;
        filling = s->room_locked(lock) >= s->min_room;
        if (produced == 0) {
            lane.ended = true;
            if (continuing && !stage.input_ended()) {
                // The stretch so far has come out to the frame the input stands at: the next
                // generation begins exactly there.
                const Duration base =
                    add_frames(lane.generation.base, stage.consumed(), s->device.sample_rate);
                stage.continue_at(s->speed);
                s->add_next_locked(lock, generation_of(++s->last_generation, base, stage), true);
                filling = true;
            }
            continuing = false;
        }
        const bool wake_consumer = s->consumer_hungry;
        s->consumer_hungry = false;
        // The owner decides when the consumer goes over to a generation at a new speed.
        const bool wake_owner =
            s->front != s->back && !s->producing_locked(lock).follows && s->answered;
        if (s->producing_locked(lock).ended || !filling) {
            s->owner_cv.notify_all();
        }
        if (wake_consumer || wake_owner) {
            lock.unlock();
            if (wake_consumer) {
                s->wake->wake();
            }
            if (wake_owner) {
                s->answered();
            }
            lock.lock();
        }
    }
}

}  // namespace

std::unique_ptr<DecodeAhead> DecodeAhead::start(std::unique_ptr<Source> source,
                                                output::StreamFormat device,
                                                std::shared_ptr<WakeTarget> wake,
                                                std::shared_ptr<DecodeThreads> threads,
                                                Duration start_at, std::function<void()> answered,
                                                float speed) {
    auto shared =
        std::make_shared<Shared>(device, std::move(wake), threads, std::move(answered), speed);
    shared->source = source.get();
    if (!start_at.is_zero()) {
        shared->seek_pending = true;
        shared->seek_id = 1;
        shared->start_seek = 1;
        shared->seek_target = start_at;
        shared->lanes[0].generation.base = start_at;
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
        shared->lanes[0].ended = true;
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
    return shared_->lanes[shared_->front].generation;
}

std::optional<DecodeAhead::Next> DecodeAhead::next() const noexcept {
    std::lock_guard lock(shared_->mutex);
    const Shared& s = *shared_;
    if (s.front == s.back) {
        return std::nullopt;
    }
    const Shared::Lane& lane = s.lanes[s.back];
    const Shared::Lane& old = s.lanes[s.front];
    return Next{lane.generation,
                lane.count / s.device.channels,
                lane.ended,
                lane.follows,
                old.ended && old.count == 0,
                old.count / s.device.channels,
                s.capacity - lane.count < s.min_room};
}

DecodeAhead::Taken DecodeAhead::take(std::span<float> out, std::uint64_t generation) noexcept {
    Shared& s = *shared_;
    Lock lock(s.mutex);
    Shared::Lane* lane = s.lane_of_locked(lock, generation);
    if (lane == nullptr) {
        return {.stale = true};
    }
    const std::size_t channels = s.device.channels;
    const std::size_t n = std::min(out.size(), lane->count) / channels * channels;
    const std::size_t first = std::min(n, s.capacity - lane->read);
    std::copy_n(lane->ring.begin() + static_cast<std::ptrdiff_t>(lane->read), first, out.begin());
    std::copy_n(lane->ring.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    lane->read = (lane->read + n) % s.capacity;
    lane->count -= n;
    const bool producing = lane == &s.lanes[s.back];
    if (n < out.size() && !lane->ended) {
        s.consumer_hungry = true;
    }
    // A lane that another follows has not ended the source.
    const bool followed = lane == &s.lanes[s.front] && s.front != s.back && s.lanes[s.back].follows;
    const bool at_end = lane->ended && lane->count == 0 && !followed;
    const bool refill = producing && s.producer_waiting && lane->count <= s.capacity / 2;
    lock.unlock();
    if (refill) {
        s.producer_cv.notify_one();
    }
    return {.frames = n / channels, .at_end = at_end};
}

std::size_t DecodeAhead::skip(std::uint64_t generation, std::size_t frames) noexcept {
    Shared& s = *shared_;
    Lock lock(s.mutex);
    Shared::Lane* lane = s.lane_of_locked(lock, generation);
    if (lane == nullptr) {
        return 0;
    }
    const std::size_t n = std::min(frames * s.device.channels, lane->count) / s.device.channels;
    lane->read = (lane->read + n * s.device.channels) % s.capacity;
    lane->count -= n * s.device.channels;
    const bool refill = s.producer_waiting && lane == &s.lanes[s.back];
    lock.unlock();
    if (refill) {
        s.producer_cv.notify_one();
    }
    return n;
}

void DecodeAhead::adopt_next() noexcept {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.front == s.back) {
        return;
    }
    Shared::Lane& old = s.lanes[s.front];
    old.generation.id = no_generation;
    old.read = 0;
    old.count = 0;
    old.ended = false;
    s.front = s.back;
    s.lanes[s.front].follows = false;
    s.producer_cv.notify_one();
}

void DecodeAhead::set_speed(float speed, std::uint64_t generation, Duration at, bool seamless) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    s.speed = speed;
    if (s.seek_pending) {
        return;  // the seek restarts at the new speed anyway
    }
    s.restart = Shared::Restart{generation, at, seamless};
    s.producer_cv.notify_all();
}

void DecodeAhead::decode_next_again(Duration at) noexcept {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.front == s.back || s.seek_pending) {
        return;
    }
    s.restart = Shared::Restart{s.lanes[s.back].generation.id, at, true, true};
    s.producer_cv.notify_all();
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
        const Shared::Lane& lane = s.producing_locked(lock);
        return lane.ended ||
               (s.producer_waiting && !s.seek_pending && !s.restart && lane.count > s.capacity / 2);
    });
}

}  // namespace kavro::audio
