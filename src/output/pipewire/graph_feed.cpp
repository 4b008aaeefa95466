// The PipeWire stream's real-time side (graph_feed.hpp): the process callback on the graph's
// real-time thread, and the writer thread's view of the ring and the last cycle.
#include "output/pipewire/graph_feed.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

namespace kavro::output::pipewire {
namespace {

// The refill point: once half the ring is free the writer refills it in one go, woken once every
// few cycles rather than every cycle.
constexpr std::size_t refill_frames = ring_frames / 2;
// A take-back takes the next cycle's frames too when the writer has at least this long to write
// again before that cycle: rendering a fade takes well under a millisecond.
constexpr std::int64_t rewind_margin_ns = 3'000'000;

std::int64_t monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

EventFd::EventFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

EventFd::~EventFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void EventFd::signal() const noexcept {
    const std::uint64_t one = 1;
    // Refused only when the counter is near overflow, and then it is signalled already.
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

void EventFd::clear() const noexcept {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto taken = ::read(fd_, &value, sizeof value);
}

void CycleReport::publish(const Values& v) noexcept {
    const std::uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    at_ns_.store(v.at_ns, std::memory_order_relaxed);
    next_ns_.store(v.next_ns, std::memory_order_relaxed);
    in_graph_.store(v.in_graph, std::memory_order_relaxed);
    silent_tail_.store(v.silent_tail, std::memory_order_relaxed);
    consumed_.store(v.consumed, std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
}

std::optional<CycleReport::Values> CycleReport::read() const noexcept {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint32_t before = seq_.load(std::memory_order_acquire);
        if (before == 0) {
            return std::nullopt;
        }
        if ((before & 1) != 0) {
            continue;
        }
        Values v;
        v.at_ns = at_ns_.load(std::memory_order_relaxed);
        v.next_ns = next_ns_.load(std::memory_order_relaxed);
        v.in_graph = in_graph_.load(std::memory_order_relaxed);
        v.silent_tail = silent_tail_.load(std::memory_order_relaxed);
        v.consumed = consumed_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == before) {
            return v;
        }
    }
    return std::nullopt;
}

std::int64_t GraphFeed::unheard() const noexcept {
    const std::uint64_t consumed = ring_.consumed();
    std::int64_t queued = static_cast<std::int64_t>(ring_.queued());
    if (const auto report = report_.read()) {
        queued += static_cast<std::int64_t>(consumed - std::min(consumed, report->consumed));
        const std::int64_t played =
            (monotonic_ns() - report->at_ns) * static_cast<std::int64_t>(rate) / 1'000'000'000;
        const std::int64_t in_graph = std::max<std::int64_t>(report->in_graph - played, 0);
        queued += std::max<std::int64_t>(in_graph - report->silent_tail, 0);
    }
    return queued;
}

void GraphFeed::clear() noexcept {
    playing_.store(false, std::memory_order_release);
    ring_.clear();
}

std::size_t GraphFeed::take_back(std::size_t frames) noexcept {
    // Held, the callback takes nothing before the writer has written again; playing, it takes
    // its next quantum meanwhile, which must still be there unless that cycle is far enough off
    // for the writer to have written again by then.
    std::size_t guard = 0;
    if (playing_.load(std::memory_order_acquire)) {
        const auto report = report_.read();
        if (!report || report->next_ns - monotonic_ns() < rewind_margin_ns) {
            guard = cycle_frames_.load();
        }
    }
    return ring_.take_back(frames, guard);
}

bool GraphFeed::wait(int wake_fd, int timeout_ms) noexcept {
    std::array<pollfd, 2> fds{pollfd{wake_fd, POLLIN, 0}, pollfd{room_.fd(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) {
        return false;
    }
    if ((fds[1].revents & POLLIN) != 0) {
        room_.clear();
    }
    return (fds[0].revents & POLLIN) != 0;
}

// No lock, no allocation, no log: the graph waits for this.
void GraphFeed::process(pw_stream* stream) noexcept {
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (b == nullptr) {
        return;
    }
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr || d.chunk == nullptr) {
        pw_stream_queue_buffer(stream, b);
        return;
    }
    std::size_t frames = d.maxsize / frame_bytes;
    if (b->requested != 0) {
        frames = std::min<std::size_t>(frames, b->requested);
    }
    auto* out = static_cast<float*>(d.data);
    std::size_t taken = 0;
    if (playing_.load(std::memory_order_acquire)) {
        taken = ring_.pop(out, frames);
    }
    std::memset(out + taken * channels, 0, (frames - taken) * frame_bytes);
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(frame_bytes);
    d.chunk->size = static_cast<std::uint32_t>(frames * frame_bytes);
    pw_stream_queue_buffer(stream, b);

    silent_tail_ = taken == frames ? 0
                   : taken > 0     ? static_cast<std::int64_t>(frames - taken)
                                   : silent_tail_ + static_cast<std::int64_t>(frames);
    pw_time t{};
    CycleReport::Values v;
    v.at_ns = monotonic_ns();
    if (pw_stream_get_time_n(stream, &t, sizeof t) == 0 && t.rate.denom != 0) {
        v.at_ns = t.now;
        v.in_graph = t.delay * static_cast<std::int64_t>(rate) * t.rate.num / t.rate.denom +
                     static_cast<std::int64_t>(t.buffered);
    }
    v.next_ns = v.at_ns + static_cast<std::int64_t>(frames) * 1'000'000'000 / rate;
    v.in_graph += static_cast<std::int64_t>(frames);
    v.silent_tail = std::min<std::int64_t>(silent_tail_, v.in_graph);
    v.consumed = ring_.consumed();
    report_.publish(v);
    cycle_frames_.store(frames, std::memory_order_relaxed);
    if (taken > 0 && ring_.room() >= refill_frames) {
        room_.signal();
    }
}

}  // namespace kavro::output::pipewire
