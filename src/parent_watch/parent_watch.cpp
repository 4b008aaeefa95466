#include "parent_watch/parent_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kavro {

namespace {

// Only without pidfd_open (kernels before 5.3).
constexpr int fallback_poll_ms = 250;

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

std::string_view to_text(ParentWatchError error) {
    switch (error) {
        case ParentWatchError::ParentNotVisible:
            return "the parent process is outside this process's PID namespace";
        case ParentWatchError::Resources:
            return "cannot create the watch's descriptor or thread";
    }
    return "unknown error";
}

std::expected<std::unique_ptr<ParentWatch>, ParentWatchError> ParentWatch::start(
    pid_t parent, std::function<void()> on_parent_exit) {
    if (parent == 0)
        return std::unexpected(ParentWatchError::ParentNotVisible);
    // Orphans are adopted by init (or a subreaper): a recorded parent of 1 means the real one
    // was gone before we could even ask.
    bool gone = parent == 1;
    int pidfd = -1;
    if (!gone) {
        pidfd = open_pidfd(parent);
        if (pidfd < 0 && errno == ESRCH)
            gone = true;
        // A parent that ended before pidfd_open may have been reaped and its pid reused: the pidfd
        // would then watch a stranger. Our parent pid changes on adoption, which tells the two
        // apart.
        if (::getppid() != parent)
            gone = true;
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) {
        if (pidfd >= 0)
            ::close(pidfd);
        return std::unexpected(ParentWatchError::Resources);
    }
    auto watch = std::make_unique<ParentWatch>(Key{}, parent, pidfd, wake_fd, gone,
                                               std::move(on_parent_exit));
    try {
        watch->thread_ = std::thread([w = watch.get()] {
            pthread_setname_np(pthread_self(), "kavro-parent");
            w->run();
        });
    } catch (const std::system_error&) {
        return std::unexpected(ParentWatchError::Resources);
    }
    return watch;
}

ParentWatch::ParentWatch(Key, pid_t parent, int pidfd, int wake_fd, bool gone_at_start,
                         std::function<void()> on_parent_exit)
    : parent_(parent),
      pidfd_(pidfd),
      wake_fd_(wake_fd),
      gone_at_start_(gone_at_start),
      on_parent_exit_(std::move(on_parent_exit)) {}

ParentWatch::~ParentWatch() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    if (pidfd_ >= 0)
        ::close(pidfd_);
    ::close(wake_fd_);
}

void ParentWatch::run() {
    bool gone = gone_at_start_;
    while (!gone) {
        pollfd fds[2] = {{.fd = wake_fd_, .events = POLLIN}, {.fd = pidfd_, .events = POLLIN}};
        const int n = ::poll(fds, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? -1 : fallback_poll_ms);
        if (n < 0 && errno != EINTR)
            return;  // cannot happen with valid descriptors; never report a parent's end wrongly
        if (fds[0].revents != 0)
            return;
        gone = pidfd_ >= 0 ? fds[1].revents != 0 : ::getppid() != parent_;
    }
    on_parent_exit_();
}

}  // namespace kavro
