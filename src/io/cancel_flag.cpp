/*
 * Pairs a one-way atomic flag with an eventfd, so that a reader can both test for cancellation and
 * be woken by it in poll().
 */
#include "io/cancel_flag.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace kavro::io {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The temporary takes the old descriptor and closes it at the end of this block.
        UniqueFd old(std::exchange(fd_, other.release()));
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

int UniqueFd::release() noexcept {
    return std::exchange(fd_, -1);
}

std::expected<std::shared_ptr<CancelFlag>, std::error_code> CancelFlag::make() {
    UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return std::make_shared<CancelFlag>(std::move(fd));
}

void CancelFlag::raise() noexcept {
    // Only the first raise writes. The flag is set before the eventfd turns readable, so a reader
    // woken by it finds raised() true.
    if (raised_.exchange(true, std::memory_order_acq_rel))
        return;
    const std::uint64_t one = 1;
    // A non-blocking eventfd refuses a write only near overflow of its counter, which one write
    // never reaches.
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace kavro::io
