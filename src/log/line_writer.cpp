#include "log/line_writer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <utility>

namespace kavro::log {

LineWriter::LineWriter(int fd, Limits limits, DropNotice drop_notice)
    : limits_(limits), drop_notice_(std::move(drop_notice)), fd_(fd) {
    assert(limits_.max_lines > 0);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kavro-log");
        run();
    });
}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void LineWriter::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        ++pushed_;
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
        // The newest line always stays, even when it alone is over the byte limit.
        while (queue_.size() > limits_.max_lines ||
               (queued_bytes_ > limits_.max_bytes && queue_.size() > 1)) {
            queued_bytes_ -= queue_.front().size();
            queue_.pop_front();
            ++dropped_;
            ++finished_;
        }
    }
    work_.notify_one();
}

bool LineWriter::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = pushed_;
    return done_.wait_for(lock, timeout, [&] { return finished_ >= target; });
}

bool LineWriter::retarget(int fd, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    fd_ = fd;
    return done_.wait_for(lock, timeout, [&] { return !writing_; });
}

void LineWriter::run() {
    for (;;) {
        std::uint64_t dropped = 0;
        int fd = -1;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty())
                return;  // stopped, and nothing left to write
            batch_.swap(queue_);
            queued_bytes_ = 0;
            dropped = std::exchange(dropped_, 0);
            fd = fd_;
            writing_ = true;
        }
        // Lines dropped while the previous batch was written are older than this batch and
        // newer than the previous one, so the notice goes exactly where they were.
        text_.clear();
        if (dropped > 0) {
            text_ += drop_notice_(dropped);
            text_ += '\n';
        }
        write_batch(fd);
        const std::size_t count = batch_.size();
        batch_.clear();
        {
            std::lock_guard lock(mutex_);
            finished_ += count;
            writing_ = false;
            assert(finished_ <= pushed_);
        }
        done_.notify_all();
    }
}

// Memory stays bounded: the queue holds at most max_bytes of text, the batch as much, and text_
// the batch with its line breaks and the notice. The buffers keep their capacity between
// batches, so steady logging does not allocate here.
void LineWriter::write_batch(int fd) {
    for (const auto& line : batch_) {
        text_ += line;
        text_ += '\n';
    }
    const char* data = text_.data();
    std::size_t left = text_.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // the reader is gone or the descriptor is unusable: drop the batch
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace kavro::log
