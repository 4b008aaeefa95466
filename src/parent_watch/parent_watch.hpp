// ParentWatch: tells the program, once, that the process that started it has ended, however it
// ended (SIGKILL included), so that a companion player does not outlive its host.
//
// The parent is watched through a pidfd (readable once the process has ended) on a small thread
// of its own, which sleeps in poll() and costs nothing while the parent lives. A kernel without
// pidfd_open falls back to checking getppid() four times a second. The parent pid must be read
// with getppid() as early as possible: a parent that is already gone when start() runs (our
// parent pid then differs from the recorded one, or the recorded one is 1) is reported at once.
//
// Threads: start() and the destructor on one thread (main); `on_parent_exit` runs on the watch
// thread, at most once, and must not block. The destructor stops the watch and joins the thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace kavro {

enum class ParentWatchError {
    ParentNotVisible,  // getppid() is 0: the parent is outside our PID namespace
    Resources,         // no descriptor or thread could be made
};

std::string_view to_text(ParentWatchError error);

class ParentWatch {
  public:
    static std::expected<std::unique_ptr<ParentWatch>, ParentWatchError> start(
        pid_t parent, std::function<void()> on_parent_exit);

    ~ParentWatch();
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

    // Only start() can make a key; the constructor is public for std::make_unique. The watch
    // owns both descriptors from here on.
    class Key {
        friend class ParentWatch;
        Key() = default;
    };
    ParentWatch(Key, pid_t parent, int pidfd, int wake_fd, bool gone_at_start,
                std::function<void()> on_parent_exit);

  private:
    void run();

    const pid_t parent_;
    const int pidfd_;    // -1: poll getppid() instead
    const int wake_fd_;  // eventfd that ends the watch
    const bool gone_at_start_;
    const std::function<void()> on_parent_exit_;
    std::thread thread_;
};

}  // namespace kavro
