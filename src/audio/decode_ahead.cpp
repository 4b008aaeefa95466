// DecodeAhead's handle: what the consumer (the writer thread) takes of the decoded lanes and
// how it goes over to a new generation, and the owner's requests (seeks, speed changes, the
// tests' wait). Each holds the shared lock only to copy samples or post a request; the decode
// thread (decode_ahead_loop.cpp) carries requests out.
#include "audio/decode_ahead.hpp"

#include "audio/decode_ahead_shared.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace kavro::audio {
namespace {

using Lock = std::unique_lock<std::mutex>;

}  // namespace

DecodeAhead::DecodeAhead(Key, std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Joins no thread: it marks the shared state abandoned, interrupts the source if there is one and
// wakes the producer, all under the lock, so a sleeping or reading producer can notice.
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
    // Equal indices mean a single lane is both played and filled, so no new generation is waiting.
    if (s.front == s.back) {
        return std::nullopt;
    }
    const Shared::Lane& lane = s.lanes[s.back];
    const Shared::Lane& old = s.lanes[s.front];
    // Lane counts are interleaved samples, divided here into frames. The last value is true once
    // the new lane has less than min_room free.
    return Next{lane.generation,
                lane.count / s.device.channels,
                lane.ended,
                lane.follows,
                old.ended && old.count == 0,
                old.count / s.device.channels,
                s.capacity - lane.count < s.min_room};
}

// Never waits for data: it may hand out fewer frames than asked for, even none, and reports stale
// when the generation has no lane.
DecodeAhead::Taken DecodeAhead::take(std::span<float> out, std::uint64_t generation) noexcept {
    Shared& s = *shared_;
    Lock lock(s.mutex);
    Shared::Lane* lane = s.lane_of_locked(lock, generation);
    if (lane == nullptr) {
        return {.stale = true};
    }
    const std::size_t channels = s.device.channels;
    // Whole frames only, so channels stay aligned: room for 7 samples in stereo takes 6.
    const std::size_t n = std::min(out.size(), lane->count) / channels * channels;
    // The ring may wrap. With capacity 10, read at 8 and n = 6, two samples come from the end and
    // four from the start, and read becomes 4.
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
    // Waking the producer only at half empty lets it refill in larger runs instead of after each
    // read. A front lane with a successor does not wake it, as the back lane is the one being
    // filled.
    const bool refill = producing && s.producer_waiting && lane->count <= s.capacity / 2;
    lock.unlock();
    if (refill) {
        s.producer_cv.notify_one();
    }
    return {.frames = n / channels, .at_end = at_end};
}

// Drops frames without copying and returns how many went, which is fewer than asked if the lane
// runs short: 500 stereo frames asked of 600 samples gives 300. Unlike take(), it wakes a waiting
// producer without the half-empty test.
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

// Discards whatever the old lane still holds and retires its id, then makes the back lane the
// front one too. The producer is woken because a lane has become free.
void DecodeAhead::adopt_next() noexcept {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.front == s.back) {
        return;
    }
    Shared::Lane& old = s.lanes[s.front];
    old.generation.id = Shared::no_generation;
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
    // There is one restart slot, so a newer request replaces one not yet picked up.
    s.restart = Shared::Restart{generation, at, seamless};
    s.producer_cv.notify_all();
}

void DecodeAhead::decode_next_again(Duration at) noexcept {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.front == s.back || s.seek_pending) {
        return;
    }
    // Keeps the waiting generation's id, so the consumer can go on asking for it by the same
    // number.
    s.restart = Shared::Restart{s.lanes[s.back].generation.id, at, true, true};
    s.producer_cv.notify_all();
}

std::expected<void, SeekError> DecodeAhead::seek(Duration target,
                                                 std::chrono::milliseconds timeout) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    const std::uint64_t id = s.post_seek_locked(lock, target);
    // Waiting for this very id keeps the answer to an earlier seek from ending the wait.
    if (s.owner_cv.wait_for(lock, timeout, [&] { return s.seek_answered == id; })) {
        // Marks the answer as consumed, so take_answer() does not report it a second time.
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
    // Only the newest seek is reported, and once: with seeks 4 and 5 posted, an answer to 4 is
    // passed over and 5 is awaited.
    if (s.seek_answered != s.seek_id || s.seek_answered == s.seek_taken) {
        return std::nullopt;
    }
    s.seek_taken = s.seek_answered;
    return Answer{s.seek_answered, s.answered_target, std::move(s.seek_result)};
}

// Returns false on a time-out. An ended lane counts as full however little it holds, since it will
// not grow.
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
