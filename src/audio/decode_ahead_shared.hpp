// The state a DecodeAhead shares with its decode thread, internal to decode_ahead*.cpp: the two
// lanes of decoded samples (each a ring of `capacity` samples, the second made only for a speed
// change), the posted seek and its answer, and the restart a speed change asks for. Co-owned by
// the handle and the thread, so that either may go first.
//
// Threads: the owner posts requests (seeks, restarts) and abandons it, the consumer (the
// writer) takes from lanes[front], the decode thread fills lanes[back] and answers; all with
// `mutex` held, which every ..._locked helper is given. The decode thread lets it go around
// every call into the source, the converter or a callback; the only call made under it is the
// abandoning owner's interrupt() of the source.
#pragma once

#include "audio/decode_ahead.hpp"
#include "audio/decode_threads.hpp"
#include "audio/source.hpp"
#include "messages/duration.hpp"
#include "output/output_device.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kavro::audio {

struct DecodeAhead::Shared {
    // A lane no generation is in.
    static constexpr std::uint64_t no_generation = ~std::uint64_t{0};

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

}  // namespace kavro::audio
