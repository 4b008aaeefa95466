#include "log/line_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace kavro::log {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_read();
        ::close(write_end);
    }
    // Shrinks the pipe to one page and fills it, so that the writer's next write blocks.
    void fill() {
        ASSERT_EQ(::fcntl(write_end, F_SETPIPE_SZ, 4096), 4096);
        const std::string block = std::string(4095, '#') + "\n";
        ASSERT_EQ(::write(write_end, block.data(), block.size()), 4096);
    }
    void close_read() {
        if (read_end >= 0)
            ::close(read_end);
        read_end = -1;
    }
    // Reads lines until one equals `last` (bounded by the test's own time-out).
    std::vector<std::string> read_until(const std::string& last) {
        std::vector<std::string> lines;
        std::string pending;
        char buf[4096];
        while (lines.empty() || lines.back() != last) {
            const ssize_t n = ::read(read_end, buf, sizeof buf);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        return lines;
    }
};

std::string notice(std::uint64_t n) {
    return "dropped " + std::to_string(n);
}

// "n" and the number, appended rather than written as "n" + std::to_string(i): GCC 12 at -O3
// inlines that operator's insert-at-front and then warns of an overlapping copy it cannot
// prove absent (-Wrestrict, a known false positive of that release).
std::string numbered(int i) {
    std::string line = "n";
    line += std::to_string(i);
    return line;
}

TEST(LineWriter, WritesLinesInOrderAndFlushes) {
    Pipe pipe;
    LineWriter writer(pipe.write_end, {.max_lines = 100, .max_bytes = 1 << 20}, notice);
    for (int i = 0; i < 50; ++i)
        writer.push("line " + std::to_string(i));
    EXPECT_TRUE(writer.flush(5s));
    auto lines = pipe.read_until("line 49");
    ASSERT_EQ(lines.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(lines[i], "line " + std::to_string(i));
}

// A reader that stops reading: pushing never waits, the oldest lines make way and the gap is
// reported in place once the reader drains again.
TEST(LineWriter, UndrainedDescriptorDropsOldestAndReportsTheGap) {
    Pipe pipe;
    pipe.fill();
    LineWriter writer(pipe.write_end, {.max_lines = 64, .max_bytes = 1 << 20}, notice);
    const std::string filler(200, 'x');
    constexpr int total = 20000;
    for (int i = 0; i < total; ++i)
        writer.push(std::to_string(i) + " " + filler);
    EXPECT_FALSE(writer.flush(50ms));

    const std::string last = std::to_string(total - 1) + " " + filler;
    auto lines = pipe.read_until(last);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), last);
    EXPECT_TRUE(writer.flush(5s));

    std::uint64_t written = 0, dropped = 0;
    long previous = -1;
    for (const auto& line : lines) {
        if (line.starts_with("#"))
            continue;  // the pipe's filling
        if (line.starts_with("dropped ")) {
            const auto n = std::stoull(line.substr(8));
            EXPECT_GT(n, 0u);
            dropped += n;
            continue;
        }
        const long number = std::stol(line);
        EXPECT_GT(number, previous) << "out of order";
        previous = number;
        ++written;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(total));
}

TEST(LineWriter, DroppedLinesAreAnnouncedRightWhereTheyWere) {
    Pipe pipe;
    LineWriter writer(pipe.write_end, {.max_lines = 4, .max_bytes = 1 << 20}, notice);
    const std::string filler(60000, 'x');
    writer.push(filler);  // takes nearly the whole pipe
    writer.push(filler);  // the writer blocks on this one
    EXPECT_FALSE(writer.flush(100ms));
    for (int i = 0; i < 10; ++i)
        writer.push(numbered(i));  // n0..n5 make way for n6..n9
    auto lines = pipe.read_until("n9");
    ASSERT_GE(lines.size(), 5u);
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"n6", "n7", "n8", "n9"}));
    // 7 when the writer had not yet taken the second filler off the queue.
    EXPECT_TRUE(lines.end()[-5] == "dropped 6" || lines.end()[-5] == "dropped 7")
        << lines.end()[-5];
    for (const auto& line : lines)
        EXPECT_FALSE(line.size() == 2 && line[0] == 'n' && line[1] < '6') << line;
}

TEST(LineWriter, ReaderThatClosedItsEndCostsNothing) {
    std::signal(SIGPIPE, SIG_IGN);  // as the program does
    Pipe pipe;
    pipe.close_read();
    LineWriter writer(pipe.write_end, {.max_lines = 16, .max_bytes = 1 << 20}, notice);
    for (int i = 0; i < 1000; ++i)
        writer.push("into the void");
    EXPECT_TRUE(writer.flush(5s));
}

}  // namespace
}  // namespace kavro::log
