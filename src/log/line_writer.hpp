// LineWriter: hands finished log lines to a thread of its own that writes them to a file
// descriptor, so that no thread that logs ever waits on the descriptor. A host that stops reading
// our standard error pipe (or closes it) must not stall or kill the player, the server or the
// audio path.
//
// The queue is bounded; when it is full the oldest lines are dropped and counted, and the next
// batch written starts with the line that `drop_notice` makes for that count. A write error
// (EPIPE after the reader has gone, EBADF) discards the batch: logging never fails its callers.
//
// Threads: push() and flush() from any thread; the writing thread is started by the constructor.
// The destructor stops and joins that thread, so it waits for a write in progress: for the
// process-wide writer (which is never destroyed) see log::flush().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kavro::log {

class LineWriter {
  public:
    struct Limits {
        std::size_t max_lines;
        std::size_t max_bytes;  // of queued text, line breaks excluded
    };
    // Makes the line (without its line break) that reports `dropped` lost lines.
    using DropNotice = std::function<std::string(std::uint64_t dropped)>;

    LineWriter(int fd, Limits limits, DropNotice drop_notice);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues one line (without its line break). Waits only for the queue's lock, which the
    // writing thread holds for a swap, never across a write.
    void push(std::string line);

    // Waits until every line pushed before the call has been written (or dropped, or failed),
    // at most `timeout`. Returns false on time-out: the descriptor is not being drained.
    bool flush(std::chrono::milliseconds timeout);

    // Writes every batch from now on to `fd` instead, and waits (at most `timeout`) until the
    // batch being written, if any, is done. True when nothing is written to the old descriptor
    // any more, so that it may be closed or replaced; the caller keeps `fd` open for good.
    bool retarget(int fd, std::chrono::milliseconds timeout);

  private:
    void run();
    void write_batch(int fd);

    const Limits limits_;
    const DropNotice drop_notice_;

    std::mutex mutex_;
    std::condition_variable work_;  // lines queued, or stop
    std::condition_variable done_;  // finished_ advanced
    int fd_;
    bool writing_ = false;  // a batch is being written, to the descriptor it was given
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t dropped_ = 0;   // since the last notice
    std::uint64_t pushed_ = 0;    // lines ever pushed
    std::uint64_t finished_ = 0;  // lines written, dropped or failed; never above pushed_
    bool stop_ = false;

    // The writing thread's own: the batch being written and its text.
    std::deque<std::string> batch_;
    std::string text_;

    std::thread thread_;
};

}  // namespace kavro::log
