// A thread of its own that runs one callback at the times it is asked to. It sleeps without
// waking while nothing is asked for, so keeping one costs nothing when idle.
//
// Threads: schedule() from any thread; the callback runs on the owned thread, never with this
// object's lock held, so it may call schedule() again. A later schedule() replaces a time not
// yet reached. The destructor ends the thread after a callback in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kavro::ws {

class DeadlineThread {
  public:
    using Clock = std::chrono::steady_clock;

    DeadlineThread(const char* name, std::function<void()> callback);
    ~DeadlineThread();
    DeadlineThread(const DeadlineThread&) = delete;
    DeadlineThread& operator=(const DeadlineThread&) = delete;

    void schedule(Clock::time_point at);

  private:
    void run(const char* name);

    const std::function<void()> callback_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> due_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace kavro::ws
