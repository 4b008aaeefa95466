/*
 * Runs one callback on a named thread of its own when a deadline passes; a new deadline replaces
 * the pending one, and destruction drops it but waits for a running callback.
 */
#include "ws_server/deadline_thread.hpp"

#include <pthread.h>

#include <utility>

namespace kavro::ws {

DeadlineThread::DeadlineThread(const char* name, std::function<void()> callback)
    : callback_(std::move(callback)), thread_([this, name] { run(name); }) {}

DeadlineThread::~DeadlineThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

void DeadlineThread::schedule(Clock::time_point at) {
    {
        std::lock_guard lock(mutex_);
        due_ = at;
    }
    changed_.notify_one();
}

void DeadlineThread::run(const char* name) {
    pthread_setname_np(pthread_self(), name);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!due_) {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < *due_) {
            changed_.wait_until(lock, *due_);
            continue;  // woken early, moved, or due: look again
        }
        // Cleared before the callback, which runs with the lock released: it can call schedule()
        // without deadlock, and the deadline it sets is kept.
        due_.reset();
        lock.unlock();
        callback_();
        lock.lock();
    }
}

}  // namespace kavro::ws
