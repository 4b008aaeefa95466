#include "ws_server/broadcast_pacer.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace kavro::ws {

BroadcastPacer::BroadcastPacer(std::function<std::size_t(std::span<const Frame>)> write_pass,
                               std::function<void(Clock::time_point)> schedule,
                               std::function<Clock::time_point()> now, Settings settings)
    : write_pass_(std::move(write_pass)),
      schedule_(std::move(schedule)),
      now_(std::move(now)),
      settings_(settings) {
    pending_.reserve(settings_.max_pending);
    passing_.reserve(settings_.max_pending);
}

void BroadcastPacer::add(Frame frame) {
    std::unique_lock lock(mutex_);
    pending_.push_back(std::move(frame));
    // The thread of a running pass takes it when its pass ends.
    if (writing_)
        return;
    write_passes(lock);
}

void BroadcastPacer::on_timer() {
    std::unique_lock lock(mutex_);
    timer_armed_ = false;
    if (writing_)
        return;  // that pass arms the timer again if it must
    write_passes(lock);
}

void BroadcastPacer::finish() {
    std::unique_lock lock(mutex_);
    finished_ = true;
    timer_armed_ = false;  // the owner's timer is not kept any more
    if (!writing_)
        write_passes(lock);
}

void BroadcastPacer::write_passes(std::unique_lock<std::mutex>& lock) {
    assert(lock.owns_lock() && !writing_);
    while (!pending_.empty()) {
        const auto now = now_();
        // A pause, once begun, lasts until its time; a burst begins close to a pass's end.
        const bool in_burst =
            now < next_pass_ && (timer_armed_ || now - last_end_ < settings_.quiet_gap);
        if (!finished_ && in_burst && pending_.size() < settings_.max_pending) {
            if (!timer_armed_) {
                timer_armed_ = true;
                schedule_(next_pass_);
            }
            return;
        }
        // The two buffers trade places, so a pass allocates nothing once both have grown.
        assert(passing_.empty());
        passing_.swap(pending_);
        writing_ = true;
        lock.unlock();
        const std::size_t sessions = write_pass_(passing_);
        passing_.clear();
        const auto end = now_();
        const auto took = end - now;
        lock.lock();
        writing_ = false;
        last_end_ = end;
        const bool paced = took >= settings_.paced_pass && sessions >= settings_.paced_sessions;
        next_pass_ = paced ? now + std::min(took * settings_.share, settings_.max_pause) : now;
    }
}

}  // namespace kavro::ws
