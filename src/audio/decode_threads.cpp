/*
 * Wakes an output device until it is detached, and counts running decode threads so that their end
 * can be awaited.
 */
#include "audio/decode_threads.hpp"

#include <cassert>

namespace kavro::audio {

void WakeTarget::wake() noexcept {
    // Held through the device call, so once detach() returns, no wake() is still using the device.
    std::lock_guard lock(mutex_);
    if (device_ != nullptr) {
        device_->wake();
    }
}

void WakeTarget::detach() noexcept {
    std::lock_guard lock(mutex_);
    device_ = nullptr;
}

void DecodeThreads::started() {
    std::lock_guard lock(mutex_);
    ++live_;
}

void DecodeThreads::ended() {
    {
        std::lock_guard lock(mutex_);
        assert(live_ > 0);
        --live_;
    }
    cv_.notify_all();
}

bool DecodeThreads::wait_all(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // False if a thread is still live at the timeout.
    return cv_.wait_for(lock, timeout, [this] { return live_ == 0; });
}

}  // namespace kavro::audio
