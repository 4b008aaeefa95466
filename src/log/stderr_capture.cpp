#include "log/stderr_capture.hpp"

#include "log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace kavro::log {
namespace {

// A library line longer than this is cut into records of this size: a bound on what one
// record may hold, far above any real message.
constexpr std::size_t max_line = 4096;
// A library that writes a line in pieces (alsa-lib writes its prefix, the message and the line
// break separately) is given this long to finish it before the piece becomes a record.
constexpr int partial_line_wait_ms = 200;
// How long a record being written to standard error may hold up the redirection. At start-up
// a host that reads takes it at once.
constexpr std::chrono::seconds writer_wait{1};

void read_lines(int fd) {
    auto& logger = player();
    LineSplitter lines(max_line);
    const auto emit = [&](std::string_view line) { logger.warn("{}", line); };
    std::array<char, 4096> buffer;
    for (;;) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, lines.empty() ? -1 : partial_line_wait_ms);
        if (polled == 0) {
            lines.flush(emit);
            continue;
        }
        if (polled < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        if (n == 0) {
            lines.flush(emit);
            return;  // every writer has closed descriptor 2
        }
        lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), emit);
    }
}

}  // namespace

std::string_view to_text(CaptureError error) {
    switch (error) {
        case CaptureError::NoStderr:
            return "there is no standard error";
        case CaptureError::WriterBusy:
            return "standard error is not being read";
        case CaptureError::NoPipe:
            return "cannot create a pipe";
        case CaptureError::NoThread:
            return "cannot start the reading thread";
        case CaptureError::NoRedirect:
            return "cannot redirect descriptor 2";
    }
    return "unknown error";
}

std::expected<void, CaptureError> capture_stderr() {
    // The original standard error, where records go from now on.
    const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (original < 0)
        return std::unexpected(CaptureError::NoStderr);
    if (!write_records_to(original, writer_wait)) {
        // The writer keeps the duplicate: it is the same standard error.
        return std::unexpected(CaptureError::WriterBusy);
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(CaptureError::NoPipe);
    const int read_end = fds[0];
    const int write_end = fds[1];
    // On the open file description, so descriptor 2 shares it after dup2.
    ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK);
    try {
        // Lives as long as the process, like the loggers it writes to; nothing joins it.
        std::thread([read_end] {
            pthread_setname_np(pthread_self(), "kavro-stderr");
            read_lines(read_end);
            ::close(read_end);
        }).detach();
    } catch (const std::system_error&) {
        ::close(read_end);
        ::close(write_end);
        return std::unexpected(CaptureError::NoThread);
    }
    // The reader now owns the read end; without the redirection it sees end of file and ends.
    const bool redirected = ::dup2(write_end, STDERR_FILENO) == STDERR_FILENO;
    ::close(write_end);
    if (!redirected)
        return std::unexpected(CaptureError::NoRedirect);
    return {};
}

}  // namespace kavro::log
