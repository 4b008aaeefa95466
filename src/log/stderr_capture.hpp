// Turns what libraries write to the process's standard error by themselves (alsa-lib plugins,
// the JACK client library, anything loaded later) into records, so that every line a host reads
// there is a record: descriptor 2 becomes the write end of a pipe, and a thread of its own reads
// that pipe and logs each line at warn under vorlune_kavro::player, escaped like every record.
// The records themselves still reach the original standard error: the log writer is moved to a
// duplicate of it before the redirection.
//
// Nothing waits on this path. The pipe's write end is non-blocking, so a library that writes
// faster than the reader drains loses the excess instead of stalling its thread; the reader only
// hands lines to the log queue, which never waits on the host.
//
// Text written to descriptor 2 at the very end of a dying process (a sanitizer's report, glibc's
// abort messages) may be lost with it; the test command sends sanitizer reports to files.
//
// Threads: capture_stderr() once, on the main thread, after logging is configured and before
// the threads that may load such libraries start. The reader thread lives as long as the process.
// Errors come back as CaptureError values; standard error is then left as it was.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kavro::log {

enum class CaptureError {
    NoStderr,    // descriptor 2 is closed
    WriterBusy,  // a record being written to descriptor 2 did not finish in time
    NoPipe,      // pipe2() failed
    NoThread,    // the reader thread could not be started
    NoRedirect,  // dup2() onto descriptor 2 failed
};
std::string_view to_text(CaptureError error);

std::expected<void, CaptureError> capture_stderr();

// Splits what arrives on the pipe into lines, for the reader thread and for tests. A line is
// complete at a line break (a carriage return before it is dropped), or once it reaches
// `max_line` bytes, or when flush() is called (the writer paused in the middle of a line).
// Empty lines are skipped: they carry nothing a host could use.
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
    template <typename Emit>
    void feed(std::string_view bytes, Emit&& emit) {
        for (char c : bytes) {
            if (c == '\n') {
                finish(emit);
                continue;
            }
            pending_ += c;
            if (pending_.size() >= max_line_)
                finish(emit);
        }
    }
    template <typename Emit>
    void flush(Emit&& emit) {
        finish(emit);
    }
    bool empty() const { return pending_.empty(); }

  private:
    template <typename Emit>
    void finish(Emit& emit) {
        if (!pending_.empty() && pending_.back() == '\r')
            pending_.pop_back();
        if (!pending_.empty())
            emit(std::string_view(pending_));
        pending_.clear();
    }

    const std::size_t max_line_;
    std::string pending_;
};

}  // namespace kavro::log
