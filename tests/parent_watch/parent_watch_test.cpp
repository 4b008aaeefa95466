#include "parent_watch/parent_watch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kavro {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a grandchild whose parent (the middle process) ends after `parent_lifetime`;
// returns what the grandchild wrote to the pipe within 5 s ("" on time-out).
template <typename Body>
std::string in_orphaned_grandchild(std::chrono::milliseconds parent_lifetime, Body body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(fds[0]);
        if (::fork() == 0) {
            body(fds[1]);
            ::_exit(0);
        }
        std::this_thread::sleep_for(parent_lifetime);
        ::_exit(0);  // orphans the grandchild; SIGKILL or a crash look the same to it
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    std::string out;
    pollfd pfd{.fd = fds[0], .events = POLLIN};
    char buf[64];
    while (::poll(&pfd, 1, 5000) > 0) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return out;
}

void report(int fd, const char* text) {
    [[maybe_unused]] auto n = ::write(fd, text, std::char_traits<char>::length(text));
}

TEST(ParentWatch, ReportsTheParentsEnd) {
    const std::string out = in_orphaned_grandchild(300ms, [](int fd) {
        std::atomic<bool> gone = false;
        auto watch = ParentWatch::start(::getppid(), [&] { gone = true; });
        if (!watch)
            return report(fd, "no watch");
        report(fd, "watching;");
        for (int i = 0; i < 300 && !gone; ++i)
            std::this_thread::sleep_for(10ms);
        report(fd, gone ? "gone" : "missed");
    });
    EXPECT_EQ(out, "watching;gone");
}

// The parent ended between the recording of its pid and the start of the watch: its pid may
// already belong to another process, and only the change of our own parent tells.
TEST(ParentWatch, ParentGoneBeforeTheWatchStartsIsReportedAtOnce) {
    const std::string out = in_orphaned_grandchild(0ms, [](int fd) {
        const pid_t recorded = ::getppid();
        for (int i = 0; i < 300 && ::getppid() == recorded; ++i)
            std::this_thread::sleep_for(10ms);
        std::atomic<bool> gone = false;
        auto watch = ParentWatch::start(recorded, [&] { gone = true; });
        for (int i = 0; i < 100 && !gone; ++i)
            std::this_thread::sleep_for(10ms);
        report(fd, gone ? "gone" : "missed");
    });
    EXPECT_EQ(out, "gone");
}

TEST(ParentWatch, LiveParentIsNotReportedAndTheWatchStopsPromptly) {
    std::atomic<bool> gone = false;
    {
        auto watch = ParentWatch::start(::getppid(), [&] { gone = true; });
        ASSERT_TRUE(watch);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(gone);
}

TEST(ParentWatch, AdoptedByInitOrInvisibleParent) {
    std::atomic<bool> gone = false;
    auto watch = ParentWatch::start(1, [&] { gone = true; });
    ASSERT_TRUE(watch);
    for (int i = 0; i < 100 && !gone; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone);
    EXPECT_EQ(ParentWatch::start(0, [] {}).error(), ParentWatchError::ParentNotVisible);
}

}  // namespace
}  // namespace kavro
