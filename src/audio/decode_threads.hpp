// What the decode threads of a sink share with it and with each other: the device they wake
// when audio arrives, which the sink detaches before it lets the device go, and the count of
// threads still running, which the sink's end waits for, boundedly. Both are shared pointers
// because a decode thread may outlive the sink. Any thread; the locks are held only briefly.
#pragma once

#include "output/output_device.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kavro::audio {

// The device a sink wakes, shared with decode threads that may outlive the sink: after
// detach() a wake goes nowhere.
class WakeTarget {
  public:
    explicit WakeTarget(output::OutputDevice* device) : device_(device) {}
    void wake() noexcept;
    void detach() noexcept;

  private:
    std::mutex mutex_;
    output::OutputDevice* device_;
};

// Counts the decode threads still running, so that their owner can wait for them, boundedly,
// before the process goes on to end.
class DecodeThreads {
  public:
    void started();
    void ended();
    // True when none is left within `timeout`.
    bool wait_all(std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t live_ = 0;
};

}  // namespace kavro::audio
