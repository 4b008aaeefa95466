#include "log/stderr_capture.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kavro::log {
namespace {

using namespace std::chrono_literals;

TEST(LineSplitter, CutsAtLineBreaksAndBounds) {
    struct Case {
        std::size_t max_line;
        std::vector<std::string> pieces;
        bool flush;
        std::vector<std::string> lines;
    } cases[] = {
        // alsa-lib writes its prefix, the message and the line break separately.
        {80,
         {"ALSA lib pcm.c:1: ", "Unknown PCM x", "\n"},
         false,
         {"ALSA lib pcm.c:1: Unknown PCM x"}},
        {80, {"a\r\n\nb\n", "\r\n"}, false, {"a", "b"}},      // carriage returns, empty lines
        {5, {"0123456789ab"}, false, {"01234", "56789"}},     // too long: cut, the rest waits
        {5, {"half a line"}, true, {"half ", "a lin", "e"}},  // the writer paused: flushed
    };
    for (const auto& c : cases) {
        LineSplitter splitter(c.max_line);
        std::vector<std::string> lines;
        const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
        for (const auto& piece : c.pieces)
            splitter.feed(piece, emit);
        if (c.flush)
            splitter.flush(emit);
        EXPECT_EQ(lines, c.lines) << c.pieces.front();
    }
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The process runs in a child whose standard error is a pipe the test reads only at the end,
// like a host that has stopped reading: a library writing far more than that pipe holds must
// not stall the process, and what it wrote first arrives as an escaped record.
TEST(StderrCapture, LibraryOutputBecomesRecordsAndNeverWaitsOnTheHost) {
    int host[2];
    ASSERT_EQ(::pipe(host), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(host[1], STDERR_FILENO);
        ::close(host[0]);
        ::close(host[1]);
        configure(std::nullopt, "warn", ColorStyle::Never);
        if (!capture_stderr())
            ::_exit(3);
        std::fputs("ALSA lib pcm.c:1: ", stderr);
        std::fputs("Unknown PCM \x01x\n", stderr);
        std::this_thread::sleep_for(300ms);  // for the reading thread
        if (!flush(5s))
            ::_exit(4);
        const std::string line(1000, 'x');
        for (int i = 0; i < 4000; ++i)  // 4 MB: more than every pipe and queue on the way
            std::fprintf(stderr, "%s\n", line.c_str());
        ::_exit(0);
    }
    ::close(host[1]);
    int status = 0;
    const bool ended = ended_within(pid, 20s, status);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::string text(4096, '\0');
    const ssize_t n = ::read(host[0], text.data(), text.size());
    ::close(host[0]);
    ASSERT_TRUE(ended) << "the process waited on a standard error nobody reads";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(n, 0);
    text.resize(static_cast<std::size_t>(n));
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_TRUE(
        first.ends_with(" WARN  vorlune_kavro::player] ALSA lib pcm.c:1: Unknown PCM \\x01x"))
        << first;
}

}  // namespace
}  // namespace kavro::log
