// A flag that abandons reads: once raised, every read of a stream that watches it fails with
// ECANCELED, one that is waiting for data included. Its eventfd is what such a read polls
// beside its own descriptor, so that an input that stalls (a FIFO whose writer says nothing)
// holds its reader only until its track is abandoned.
//
// Threads: raise() and raised() from any thread; the readers poll fd(). Errors: make() fails
// with the system's error when no eventfd can be had (out of descriptors).
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <system_error>

namespace kavro::io {

// Owns one descriptor; closes it when destroyed.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;

  private:
    int fd_ = -1;
};

class CancelFlag {
  public:
    static std::expected<std::shared_ptr<CancelFlag>, std::error_code> make();

    // Never blocks; raising twice is raising once.
    void raise() noexcept;
    bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }
    // Readable once raised, and from then on (never read back).
    int fd() const noexcept { return fd_.get(); }

    explicit CancelFlag(UniqueFd fd) : fd_(std::move(fd)) {}

  private:
    UniqueFd fd_;
    std::atomic<bool> raised_{false};
};

}  // namespace kavro::io
