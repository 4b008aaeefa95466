// The decode thread of a DecodeAhead: its start (on the owning thread) and its loop, which
// fills the lane being produced, carries out posted seeks and the restarts speed changes ask
// for, and answers them. Reading, decoding, converting and stretching all run here, with the
// shared lock let go; the thread ends when the handle abandons it, and destroys the source.
#include "audio/decode_ahead.hpp"

#include <pthread.h>

#include "audio/decode_ahead_shared.hpp"
#include "audio/format_converter.hpp"
#include "audio/heard_clock.hpp"
#include "audio/tempo_stage.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace kavro::audio {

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

}  // namespace kavro::audio
